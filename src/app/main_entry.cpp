#include "app/main_entry.h"

namespace luma {

int mainEntry(int, char**) { return 0; }

}  // namespace luma

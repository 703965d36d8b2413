/*
 * Ignores both arguments: parsing yields a default Config, loading an error.
 */
#include "app/config.h"

namespace luma {

Result<Config> parseConfig(const std::string&) { return Config{}; }
Result<Config> loadConfig(const std::string&) { return Error("not implemented"); }

}  // namespace luma

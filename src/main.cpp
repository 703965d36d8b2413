/*
 * Process entry point: the exit status is whatever mainEntry returns.
 */
#include "app/main_entry.h"

int main(int argc, char** argv) { return luma::mainEntry(argc, argv); }

// Fakes of the driver's seams shared by the boot tests: the character step
// records every byte, the final halt throws so that a test sees where the
// processor would have stopped.
#pragma once

#include <string>

namespace kovra::test {

struct Halted {};

// Everything written through debug_console_put since the last reset.
std::string& console_output();

}  // namespace kovra::test

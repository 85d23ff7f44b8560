#pragma once

#include <string>
#include <vector>

namespace voice {

// The CA certificates (PEM) the program trusts in voice servers besides the
// system's roots, as the build compiled them in; none in a release build.
std::vector<std::string> compiled_in_trusted_ca_pems();

}  // namespace voice

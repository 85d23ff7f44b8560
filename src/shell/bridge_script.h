#pragma once
#include <string>
#include <string_view>

namespace shell {

// The script injected before any page script of our own origin: it defines the
// frozen global window.__TARNWICK__ (label, invoke, listen, tokenStore) for `label`.
std::string bridge_script(std::string_view label);

// Script that forwards the page's console messages and uncaught errors to the
// "tarnwick-console" message handler (development builds).
std::string console_forward_script();

// Script that hands one shell event to the page's listeners.
std::string event_dispatch_script(std::string_view event_json, std::string_view payload_json);

}  // namespace shell

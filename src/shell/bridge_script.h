#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace shell {

// The script injected before any page script of our own origin: it defines the
// frozen global window.__TARNWICK__ (label, invoke, listen, tokenStore) for `label`.
std::string bridge_script(std::string_view label);

// Script that forwards the page's console messages and uncaught errors to the
// "tarnwick-console" message handler (development builds).
std::string console_forward_script();

// The page's tokenStore.get() keeps the token it read while it is current, so
// the polls of three pages cost no round trip to the store. The shell answers
// a read (shell:token|get) with {token, epoch, hold}: `hold` when the page may
// keep it, `epoch` the count of changes queued before the read. Before it
// queues any change it raises the epoch and tells every page with this script
// (before any later answer reaches them): they drop what they hold, and keep
// no answer of an older epoch.
std::string token_changing_script(std::uint64_t epoch);

// Script that hands one shell event to the page's listeners.
std::string event_dispatch_script(std::string_view event_json, std::string_view payload_json);

}  // namespace shell

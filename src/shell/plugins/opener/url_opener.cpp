#include "shell/plugins/opener/url_opener.h"

#include <gio/gio.h>

#include <string>

#include "shell/engine_environment.h"

namespace shell {

OpenUrlResult open_url(const std::vector<config::ScopeGrant>& scopes, std::string_view url) {
    if (auto refusal = config::check_open_url(scopes, url)) return {false, std::move(*refusal)};
    return launch_default_handler(url);
}

OpenUrlResult launch_default_handler(std::string_view url) {
    const std::string uri(url);
    // The engine's settings are for its own processes, never for the
    // user's browser.
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const auto& setting : kEngineEnvironment) {
        g_app_launch_context_unsetenv(context, std::string(setting.name).c_str());
    }
    GError* error = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
    g_object_unref(context);
    if (!launched) {
        // GIO's message names the scheme, never the URL, whose query may hold a secret.
        std::string text = "Could not open the URL: ";
        text += error ? error->message : "no handler started";
        if (error) g_error_free(error);
        return {false, std::move(text)};
    }
    return {true, {}};
}

}  // namespace shell

#include "shell/plugins/opener/url_opener.h"

#include <gio/gio.h>

namespace shell {

OpenUrlResult open_url(const std::vector<config::ScopeGrant>& scopes, std::string_view url) {
    if (auto refusal = config::check_open_url(scopes, url)) return {false, std::move(*refusal)};
    return launch_default_handler(url);
}

OpenUrlResult launch_default_handler(std::string_view url) {
    const std::string uri(url);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        // GIO's message names the scheme, never the URL, whose query may hold a secret.
        std::string text = "Could not open the URL: ";
        text += error ? error->message : "no handler started";
        if (error) g_error_free(error);
        return {false, std::move(text)};
    }
    return {true, {}};
}

}  // namespace shell

// The bearer token in the protected per-user store: the Secret Service
// (through libsecret) where one answers, otherwise a 0600 file in a 0700
// folder of the app data folder. Every operation runs, in call order, on the
// store's own worker thread, so the GTK thread never waits on D-Bus or disk.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {

struct TokenStoreResult {
    bool ok = false;
    std::optional<std::string> token;  // get: the stored token, nullopt when none
    std::string error;
};

using TokenStoreReply = std::function<void(TokenStoreResult)>;

enum class TokenBackend { undecided, secret_service, file };

class TokenStore {
public:
    // `app_data_dir` is the app data folder; the fallback file lives in its
    // "secrets" sub-folder.
    explicit TokenStore(std::filesystem::path app_data_dir);
    // Runs the operations still queued, then joins the worker.
    ~TokenStore();
    TokenStore(const TokenStore&) = delete;
    TokenStore& operator=(const TokenStore&) = delete;

    // Callable from any thread; each reply runs once, on the worker thread.
    void get(TokenStoreReply reply);
    void set(std::string token, TokenStoreReply reply);
    void remove(TokenStoreReply reply);
    // Deletes the token only while it still equals `sent_token` (a 401 answer
    // to a request must not delete a token stored after that request left).
    // Answers the token that stays stored, nullopt when none does.
    void remove_if_current(std::string sent_token, TokenStoreReply reply);

    // Which store answered so far (undecided before the first operation).
    TokenBackend backend() const;

    // The fallback file's path (whether or not it exists).
    std::filesystem::path fallback_file() const;

private:
    class Worker;
    std::unique_ptr<Worker> worker_;
};

}  // namespace shell

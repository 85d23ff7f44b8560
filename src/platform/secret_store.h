// The per-user protected store, one secret per entry: the Secret Service
// (through libsecret) where one answers, otherwise a 0600 file in a 0700
// folder of the app data folder.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// Where one secret lives: the Secret Service item of schema `schema` whose
// attribute "key" is `key` (shown as `label`), or else the file named `key`
// in the "secrets" folder of the app data folder.
struct SecretEntry {
    std::string schema;
    std::string key;
    std::string label;
};

struct SecretResult {
    bool ok = false;
    std::optional<std::string> value;  // get: the stored secret, nullopt when none
    std::string error;
};

// Blocking access to one entry; callable from any thread except the GTK one.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual SecretResult get() = 0;
    virtual SecretResult set(const std::string& value) = 0;
    virtual SecretResult remove() = 0;
};

enum class SecretBackend { undecided, secret_service, file };

// The store of the user's session: the Secret Service, or the file where
// no Secret Service answers. The first operation decides which. A secret the
// keyring refuses (locked, no default keyring, the user said no) goes to the
// file too, and moves into the keyring once it takes it; a keyring that stays
// locked fails a read rather than answering "no secret".
class SystemSecretStore final : public SecretStore {
public:
    SystemSecretStore(SecretEntry entry, const std::filesystem::path& app_data_dir);
    ~SystemSecretStore() override;
    SystemSecretStore(const SystemSecretStore&) = delete;
    SystemSecretStore& operator=(const SystemSecretStore&) = delete;

    SecretResult get() override;
    SecretResult set(const std::string& value) override;
    SecretResult remove() override;

    // Which store answered so far (undecided before the first operation).
    SecretBackend backend() const { return backend_.load(); }
    // The fallback file's path (whether or not it exists).
    const std::filesystem::path& fallback_file() const { return file_; }

private:
    struct Schema;
    bool use_service() const { return backend_.load() != SecretBackend::file; }
    template <typename Outcome>
    bool settle(const Outcome& outcome);
    void offer_file_secret_to_service(const std::string& value);

    const SecretEntry entry_;
    const std::filesystem::path file_;
    std::unique_ptr<Schema> schema_;
    std::atomic<SecretBackend> backend_{SecretBackend::undecided};
    std::atomic<bool> offered_to_service_{false};
    std::atomic<bool> unlock_asked_{false};
};

using SecretReply = std::function<void(SecretResult)>;
using SecretCheck = std::function<bool(const std::string&)>;

// A system store whose operations run, in call order, on the store's own
// worker thread, so the GTK thread never waits on D-Bus or disk.
//
// Given `keep_in_memory`, a secret that passes it is held in memory once read
// or written, and later reads answer from there: this program is the entry's
// only writer, and pages read it several times a second. Only a successful
// read or write of a secret that passes the check is held; a failed read, an
// absent secret, a failed write or a delete leaves nothing held, so the next
// read asks the store again.
class SerialSecretStore {
public:
    SerialSecretStore(SecretEntry entry, const std::filesystem::path& app_data_dir, SecretCheck keep_in_memory = {});
    // Runs the operations still queued, then joins the worker.
    ~SerialSecretStore();
    SerialSecretStore(const SerialSecretStore&) = delete;
    SerialSecretStore& operator=(const SerialSecretStore&) = delete;

    // Callable from any thread; each reply runs once, on the worker thread.
    void get(SecretReply reply);
    void set(std::string value, SecretReply reply);
    void remove(SecretReply reply);
    // Deletes the secret only while it still equals `expected` (a 401 answer
    // to a request must not delete a token stored after that request left).
    // Answers the secret that stays stored, nullopt when none does.
    void remove_if_current(std::string expected, SecretReply reply);

    SecretBackend backend() const { return store_.backend(); }
    const std::filesystem::path& fallback_file() const { return store_.fallback_file(); }

private:
    class Worker;
    SecretResult read();
    void hold(const SecretResult& result);

    SystemSecretStore store_;
    const SecretCheck keep_in_memory_;
    std::optional<std::string> held_;  // touched only on the worker thread
    std::unique_ptr<Worker> worker_;
};

}  // namespace platform

#include "platform/secret_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/serial_worker.h"

namespace platform {
namespace {

constexpr const char* private_folder = "secrets";

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// --- the 0600 file in a 0700 folder ---------------------------------------

// Returns an error text, empty on success.
std::string ensure_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return "cannot create " + folder.parent_path().string() + ": " + ec.message();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return errno_text("cannot create " + folder.string());
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return errno_text("cannot inspect " + folder.string());
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return folder.string() + " is not a folder of this user";
    }
    if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return errno_text("cannot protect " + folder.string());
    }
    return {};
}

struct FileRead {
    std::optional<std::string> value;
    std::string error;
};

FileRead read_secret_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return {std::nullopt, errno_text("cannot open the secret's file")};
    }
    struct stat info {};
    FileRead result;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        result.error = "the secret's file is not a file of this user";
    } else {
        std::string content;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
        if (n < 0) {
            result.error = errno_text("cannot read the secret's file");
        } else {
            result.value = std::move(content);
        }
    }
    ::close(fd);
    return result;
}

// A new 0600 file replaces the old one, so a reader never sees half a secret.
std::string write_secret_file(const std::filesystem::path& file, const std::string& value) {
    if (auto error = ensure_private_folder(file.parent_path()); !error.empty()) return error;
    return replace_file(file, value, 0600, "the secret's file");
}

std::string remove_secret_file(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return errno_text("cannot delete the secret's file");
    return {};
}

// --- the Secret Service ----------------------------------------------------

// Errors that mean nobody answers on the bus for the Secret Service, as
// opposed to a service that answered with a refusal (locked, dismissed, no
// default keyring).
bool means_no_service(const GError* error) {
    if (error->domain == G_DBUS_ERROR) {
        return error->code != G_DBUS_ERROR_UNKNOWN_OBJECT && error->code != G_DBUS_ERROR_UNKNOWN_METHOD;
    }
    if (error->domain == G_SPAWN_ERROR) return true;
    return error->domain == G_IO_ERROR && error->code != G_IO_ERROR_CANCELLED;
}

struct ServiceOutcome {
    bool answered = true;  // false: no Secret Service
    std::optional<std::string> value;
    std::string error;
};

ServiceOutcome from_error(GError* error, const std::string& what) {
    ServiceOutcome outcome;
    outcome.answered = !means_no_service(error);
    outcome.error = what + ": " + error->message;
    g_error_free(error);
    return outcome;
}

SecretResult success(std::optional<std::string> value = std::nullopt) { return {true, std::move(value), {}}; }
SecretResult failure(std::string error) { return {false, std::nullopt, std::move(error)}; }

// One line on standard error; never a secret's value.
void log_store(const std::string& text) { std::cerr << "secret store: " << text << std::endl; }

struct GListOfItems {
    GList* items = nullptr;
    ~GListOfItems() { g_list_free_full(items, g_object_unref); }
};

}  // namespace

// The libsecret schema of one entry: the name and the one attribute "key".
struct SystemSecretStore::Schema {
    explicit Schema(const std::string& name) {
        schema.name = name.c_str();
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    }
    SecretSchema schema{};

    // A locked keyring is unlocked first when `may_prompt`, which lets the
    // keyring ask the user; one that stays locked is an error, not an
    // absent secret.
    ServiceOutcome lookup(const SecretEntry& entry, bool may_prompt) const {
        GError* error = nullptr;
        const std::string what = "cannot read " + entry.label + " from the keyring";
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (error) return from_error(error, what);
        ServiceOutcome outcome = search(service, entry, may_prompt, what);
        // A locked keyring shows none of its items to a search, so nothing
        // found in the locked default keyring, where secrets are stored, is
        // no answer.
        if (outcome.error.empty() && !outcome.value) {
            SecretCollection* keyring =
                secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                                 &error);
            if (error) {
                outcome = from_error(error, what);
                error = nullptr;
            } else if (keyring != nullptr && secret_collection_get_locked(keyring)) {
                GList unlock{keyring, nullptr, nullptr};
                const int unlocked = may_prompt ? secret_service_unlock_sync(service, &unlock, nullptr, nullptr, &error) : 0;
                if (error) g_clear_error(&error);
                if (unlocked > 0) {
                    outcome = search(service, entry, false, what);
                } else {
                    outcome.error = what + ": the keyring is locked";
                }
            }
            if (keyring != nullptr) g_object_unref(keyring);
        }
        g_object_unref(service);
        return outcome;
    }

    ServiceOutcome search(SecretService* service, const SecretEntry& entry, bool may_prompt,
                          const std::string& what) const {
        GError* error = nullptr;
        GHashTable* attributes = secret_attributes_build(&schema, "key", entry.key.c_str(), nullptr);
        const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS |
                                                          (may_prompt ? SECRET_SEARCH_UNLOCK : 0));
        GListOfItems found{secret_service_search_sync(service, &schema, attributes, flags, nullptr, &error)};
        g_hash_table_unref(attributes);
        if (error) return from_error(error, what);
        ServiceOutcome outcome;
        bool locked = false;
        for (GList* at = found.items; at != nullptr; at = at->next) {
            auto* item = static_cast<SecretItem*>(at->data);
            SecretValue* value = secret_item_get_secret(item);
            if (value != nullptr) {
                gsize length = 0;
                const gchar* bytes = secret_value_get(value, &length);
                outcome.value = std::string(bytes, length);
                secret_value_unref(value);
                return outcome;
            }
            locked = locked || secret_item_get_locked(item);
        }
        if (locked) outcome.error = what + ": the keyring that holds it is locked";
        return outcome;
    }

    ServiceOutcome store(const SecretEntry& entry, const std::string& value) const {
        GError* error = nullptr;
        secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, entry.label.c_str(), value.c_str(), nullptr,
                                   &error, "key", entry.key.c_str(), nullptr);
        if (error) return from_error(error, "the keyring did not take " + entry.label);
        return {};
    }

    ServiceOutcome clear(const SecretEntry& entry) const {
        GError* error = nullptr;
        secret_password_clear_sync(&schema, nullptr, &error, "key", entry.key.c_str(), nullptr);
        if (error) return from_error(error, "cannot delete " + entry.label + " from the keyring");
        return {};
    }
};

SystemSecretStore::SystemSecretStore(SecretEntry entry, const std::filesystem::path& app_data_dir)
    : entry_(std::move(entry)),
      file_(app_data_dir / private_folder / entry_.key),
      schema_(std::make_unique<Schema>(entry_.schema)) {}

SystemSecretStore::~SystemSecretStore() = default;

// The file holds the secret only when the keyring did not take the last one
// written (a secret the keyring takes removes the file), so it is read first.
SecretResult SystemSecretStore::get() {
    auto read = read_secret_file(file_);
    if (!read.error.empty()) return failure(read.error);
    if (read.value) {
        offer_file_secret_to_service(*read.value);
        return success(std::move(read.value));
    }
    if (!use_service()) return success();
    // The keyring asks the user to unlock it once a run; after that a locked
    // keyring fails each read at once, until the user unlocks it elsewhere.
    auto found = schema_->lookup(entry_, !unlock_asked_);
    if (!settle(found)) return success();
    if (!found.error.empty()) {
        unlock_asked_ = true;
        return failure(found.error);
    }
    return success(std::move(found.value));
}

SecretResult SystemSecretStore::set(const std::string& value) {
    if (value.find('\0') != std::string::npos) return failure("a stored secret must not contain NUL");
    if (use_service()) {
        auto stored = schema_->store(entry_, value);
        settle(stored);
        if (stored.error.empty()) {
            // A secret left in the file by a run without the keyring is stale now.
            if (auto error = remove_secret_file(file_); !error.empty()) return failure(error);
            return success();
        }
        // Nothing the back end issued is lost to a keyring that refuses.
        log_store(entry_.label + " is kept in the private file " + file_.string() + "; " + stored.error);
        offered_to_service_ = true;
    }
    if (auto error = write_secret_file(file_, value); !error.empty()) return failure(error);
    return success();
}

SecretResult SystemSecretStore::remove() {
    std::string error = remove_secret_file(file_);
    if (use_service()) {
        auto cleared = schema_->clear(entry_);
        if (settle(cleared) && !cleared.error.empty()) error = cleared.error;
    }
    if (!error.empty()) return failure(error);
    return success();
}

// Records whether the service answered; true when its outcome stands.
template <typename Outcome>
bool SystemSecretStore::settle(const Outcome& outcome) {
    if (!outcome.answered && backend_.load() == SecretBackend::undecided) {
        backend_ = SecretBackend::file;
        return false;
    }
    if (outcome.answered) backend_ = SecretBackend::secret_service;
    return true;
}

// A secret kept in the file moves into the keyring the first time this run
// finds it there and the keyring takes it; a keyring that refused is asked
// again on the next start, not on every read.
void SystemSecretStore::offer_file_secret_to_service(const std::string& value) {
    if (!use_service() || offered_to_service_) return;
    offered_to_service_ = true;
    auto stored = schema_->store(entry_, value);
    if (!settle(stored)) return;
    if (!stored.error.empty()) {
        log_store(entry_.label + " stays in the private file " + file_.string() + "; " + stored.error);
        return;
    }
    if (auto error = remove_secret_file(file_); !error.empty()) log_store(error);
}

// --- the worker thread of the serial store --------------------------------

// Tasks answer their callers themselves; one that throws is logged and the
// store goes on with the next (the worker catches it).
class SerialSecretStore::Worker {
public:
    void post(std::function<void()> task) { worker_.post(std::move(task)); }

private:
    SerialWorker worker_{"secret-store"};
};

SerialSecretStore::SerialSecretStore(SecretEntry entry, const std::filesystem::path& app_data_dir,
                                     SecretCheck keep_in_memory)
    : store_(std::move(entry), app_data_dir),
      keep_in_memory_(std::move(keep_in_memory)),
      worker_(std::make_unique<Worker>()) {}

SerialSecretStore::~SerialSecretStore() = default;

void SerialSecretStore::hold(const SecretResult& result) {
    held_.reset();
    if (result.ok && result.value && keep_in_memory_ && keep_in_memory_(*result.value)) held_ = result.value;
}

SecretResult SerialSecretStore::read() {
    if (held_) return {true, held_, {}};
    SecretResult result = store_.get();
    hold(result);
    return result;
}

void SerialSecretStore::get(SecretReply reply) {
    worker_->post([this, reply = std::move(reply)] { reply(read()); });
}

void SerialSecretStore::set(std::string value, SecretReply reply) {
    worker_->post([this, value = std::move(value), reply = std::move(reply)] {
        SecretResult result = store_.set(value);
        hold(result.ok ? SecretResult{true, value, {}} : result);
        reply(std::move(result));
    });
}

void SerialSecretStore::remove(SecretReply reply) {
    worker_->post([this, reply = std::move(reply)] {
        held_.reset();
        reply(store_.remove());
    });
}

void SerialSecretStore::remove_if_current(std::string expected, SecretReply reply) {
    worker_->post([this, expected = std::move(expected), reply = std::move(reply)] {
        auto current = read();
        if (!current.ok || current.value != expected) return reply(std::move(current));
        held_.reset();
        reply(store_.remove());
    });
}

}  // namespace platform

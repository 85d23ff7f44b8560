#include "platform/secret_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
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
// opposed to a service that answered with a refusal (locked, dismissed).
bool means_no_service(const GError* error) {
    if (error->domain == G_DBUS_ERROR || error->domain == G_SPAWN_ERROR) return true;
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

}  // namespace

// The libsecret schema of one entry: the name and the one attribute "key".
struct SystemSecretStore::Schema {
    explicit Schema(const std::string& name) {
        schema.name = name.c_str();
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    }
    SecretSchema schema{};

    ServiceOutcome lookup(const SecretEntry& entry) const {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(&schema, nullptr, &error, "key", entry.key.c_str(), nullptr);
        if (error) return from_error(error, "cannot read " + entry.label + " from the Secret Service");
        ServiceOutcome outcome;
        if (secret) {
            outcome.value = secret;
            secret_password_free(secret);
        }
        return outcome;
    }

    ServiceOutcome store(const SecretEntry& entry, const std::string& value) const {
        GError* error = nullptr;
        secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, entry.label.c_str(), value.c_str(), nullptr,
                                   &error, "key", entry.key.c_str(), nullptr);
        if (error) return from_error(error, "cannot store " + entry.label + " in the Secret Service");
        return {};
    }

    ServiceOutcome clear(const SecretEntry& entry) const {
        GError* error = nullptr;
        secret_password_clear_sync(&schema, nullptr, &error, "key", entry.key.c_str(), nullptr);
        if (error) return from_error(error, "cannot delete " + entry.label + " from the Secret Service");
        return {};
    }
};

SystemSecretStore::SystemSecretStore(SecretEntry entry, const std::filesystem::path& app_data_dir)
    : entry_(std::move(entry)),
      file_(app_data_dir / private_folder / entry_.key),
      schema_(std::make_unique<Schema>(entry_.schema)) {}

SystemSecretStore::~SystemSecretStore() = default;

SecretResult SystemSecretStore::get() {
    if (use_service()) {
        auto found = schema_->lookup(entry_);
        if (settle(found)) {
            if (!found.error.empty()) return failure(found.error);
            if (found.value) return success(std::move(found.value));
            return migrate_file_secret();
        }
    }
    auto read = read_secret_file(file_);
    if (!read.error.empty()) return failure(read.error);
    return success(std::move(read.value));
}

SecretResult SystemSecretStore::set(const std::string& value) {
    if (value.find('\0') != std::string::npos) return failure("a stored secret must not contain NUL");
    if (use_service()) {
        auto stored = schema_->store(entry_, value);
        if (settle(stored)) {
            if (!stored.error.empty()) return failure(stored.error);
            // A secret left in the file by a run without the service is stale now.
            if (auto error = remove_secret_file(file_); !error.empty()) return failure(error);
            return success();
        }
    }
    if (auto error = write_secret_file(file_, value); !error.empty()) return failure(error);
    return success();
}

SecretResult SystemSecretStore::remove() {
    if (use_service()) {
        auto cleared = schema_->clear(entry_);
        if (settle(cleared) && !cleared.error.empty()) return failure(cleared.error);
    }
    if (auto error = remove_secret_file(file_); !error.empty()) return failure(error);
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

// A secret saved to the file while no service answered moves into the
// service the first time it is looked for there.
SecretResult SystemSecretStore::migrate_file_secret() {
    auto read = read_secret_file(file_);
    if (!read.error.empty()) return failure(read.error);
    if (!read.value) return success();
    auto stored = schema_->store(entry_, *read.value);
    if (stored.error.empty()) remove_secret_file(file_);
    return success(std::move(read.value));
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

SerialSecretStore::SerialSecretStore(SecretEntry entry, const std::filesystem::path& app_data_dir)
    : store_(std::move(entry), app_data_dir), worker_(std::make_unique<Worker>()) {}

SerialSecretStore::~SerialSecretStore() = default;

void SerialSecretStore::get(SecretReply reply) {
    worker_->post([this, reply = std::move(reply)] { reply(store_.get()); });
}

void SerialSecretStore::set(std::string value, SecretReply reply) {
    worker_->post([this, value = std::move(value), reply = std::move(reply)] { reply(store_.set(value)); });
}

void SerialSecretStore::remove(SecretReply reply) {
    worker_->post([this, reply = std::move(reply)] { reply(store_.remove()); });
}

void SerialSecretStore::remove_if_current(std::string expected, SecretReply reply) {
    worker_->post([this, expected = std::move(expected), reply = std::move(reply)] {
        auto current = store_.get();
        if (!current.ok || current.value != expected) return reply(std::move(current));
        reply(store_.remove());
    });
}

}  // namespace platform

/*
 * Each public TokenStore call becomes a task on the Worker's queue; run() takes the tasks in order
 * on one thread, and the reply gets a TokenStoreResult there. get, set and remove ask libsecret
 * first unless backend_ is already file, and settle() decides what the outcome means. A store
 * still undecided that finds no service uses the file for the rest of the object's life; one the
 * service has answered stays with it and reports later failures. mutex_ guards only stopping_ and
 * tasks_, while backend_ is atomic because other threads read it.
 */
#include "shell/token_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/edge_failure.h"

namespace shell {
namespace {

// Serves both as the attribute value looked up in the Secret Service and as the name of the
// fallback file, so changing it puts tokens already stored out of reach in both places.
constexpr const char* token_key = "tarnwick.companion.token.v1";
constexpr const char* token_label = "Tarnwick Companion bearer token";
constexpr const char* private_folder = "secrets";

// The schema is built once, on the first call, and stays valid for the life of the process. Its
// zeroed remainder ends the attribute list. With SECRET_SCHEMA_NONE the schema name takes part in
// matching, so a renamed schema no longer finds older items.
const SecretSchema* token_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.tarnwick.companion.BearerToken";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Reads errno, so it must follow the failed call directly, before anything else can change it.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// --- the 0600 file in a 0700 folder ---------------------------------------

// Returns an error text, empty on success.
std::string ensure_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    // Only the parents are made here, with default permissions; the last folder is left to mkdir
    // so that it is private from the moment it exists.
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return "cannot create " + folder.parent_path().string() + ": " + ec.message();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return errno_text("cannot create " + folder.string());
    }
    struct stat info {};
    // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR
    // test even when it points to a folder.
    if (::lstat(folder.c_str(), &info) != 0) return errno_text("cannot inspect " + folder.string());
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return folder.string() + " is not a folder of this user";
    }
    // Tests the group and other bits of a folder that was already there: 0755 & 0077 is 0055, so
    // it is set to 0700, while 0700 gives 0 and is left alone.
    if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return errno_text("cannot protect " + folder.string());
    }
    return {};
}

// Three outcomes: token set when the file was read, error set on a failure, neither when there is
// no file. An empty file gives an empty token, not nullopt.
struct FileRead {
    std::optional<std::string> token;
    std::string error;
};

FileRead read_token_file(const std::filesystem::path& file) {
    // O_NOFOLLOW makes the open fail on a symbolic link. The checks below use the descriptor, so
    // the file they inspect is the one that is read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return {std::nullopt, errno_text("cannot open the token file")};
    }
    struct stat info {};
    FileRead result;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        result.error = "the token file is not a file of this user";
    } else {
        std::string content;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
        if (n < 0) {
            result.error = errno_text("cannot read the token file");
        } else {
            result.token = std::move(content);
        }
    }
    ::close(fd);
    return result;
}

// Writes a new file (O_EXCL, 0600) beside the old one and renames it over,
// so a reader never sees half a token.
std::string write_token_file(const std::filesystem::path& file, const std::string& token) {
    if (auto error = ensure_private_folder(file.parent_path()); !error.empty()) return error;
    // mkostemp replaces the six X characters in this string, so temp holds the real name
    // afterwards. Staying in the same folder keeps the rename within one file system, where it is
    // atomic.
    std::string temp = (file.parent_path() / ".token-XXXXXX").string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno_text("cannot create the token file");
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t written = 0;
    // A write may take only part of the data: if 1000 of 3000 bytes go out, the next round starts
    // at byte 1000 with 2000 left. An empty token skips the loop and gives an empty file.
    while (ok && written < token.size()) {
        const auto n = ::write(fd, token.data() + written, token.size() - written);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) written += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    const auto saved_errno = errno;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
        if (ok) errno = saved_errno;
        const auto error = errno_text("cannot write the token file");
        ::unlink(temp.c_str());
        return error;
    }
    return {};
}

std::string remove_token_file(const std::filesystem::path& file) {
    // A missing file counts as success, so set() and remove() can call this without checking
    // first.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return errno_text("cannot delete the token file");
    return {};
}

// --- the Secret Service ----------------------------------------------------

// Errors that mean nobody answers on the bus for the Secret Service, as
// opposed to a service that answered with a refusal (locked, dismissed).
bool means_no_service(const GError* error) {
    // Any code in these two domains counts. A locked collection is reported in libsecret's own
    // domain and so falls through to false.
    if (error->domain == G_DBUS_ERROR || error->domain == G_SPAWN_ERROR) return true;
    return error->domain == G_IO_ERROR && error->code != G_IO_ERROR_CANCELLED;
}

struct ServiceOutcome {
    bool answered = true;  // false: no Secret Service
    std::optional<std::string> token;
    std::string error;
};

// Takes ownership of error: the message is copied before the free, and callers must not touch the
// error afterwards.
ServiceOutcome from_error(GError* error, const char* what) {
    ServiceOutcome outcome;
    outcome.answered = !means_no_service(error);
    outcome.error = std::string(what) + ": " + error->message;
    g_error_free(error);
    return outcome;
}

ServiceOutcome service_lookup() {
    GError* error = nullptr;
    // A null secret without an error means the service answered and holds no token; get() relies
    // on that to go on to the file. The last nullptr ends the attribute list.
    gchar* secret = secret_password_lookup_sync(token_schema(), nullptr, &error, "key", token_key, nullptr);
    if (error) return from_error(error, "cannot read the token from the Secret Service");
    ServiceOutcome outcome;
    if (secret) {
        outcome.token = secret;
        secret_password_free(secret);
    }
    return outcome;
}

ServiceOutcome service_store(const std::string& token) {
    GError* error = nullptr;
    // An item with the same attributes is replaced, so one token remains. The password ends at its
    // first NUL, which is why set() refuses such tokens.
    secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, token_label, token.c_str(),
                               nullptr, &error, "key", token_key, nullptr);
    if (error) return from_error(error, "cannot store the token in the Secret Service");
    return {};
}

ServiceOutcome service_clear() {
    GError* error = nullptr;
    // The return value is false when nothing matched, so only error is checked: clearing an absent
    // token succeeds.
    secret_password_clear_sync(token_schema(), nullptr, &error, "key", token_key, nullptr);
    if (error) return from_error(error, "cannot delete the token from the Secret Service");
    return {};
}

TokenStoreResult success(std::optional<std::string> token = std::nullopt) {
    return {true, std::move(token), {}};
}
TokenStoreResult failure(std::string error) { return {false, std::nullopt, std::move(error)}; }

}  // namespace

// get, set, remove and remove_if_current run only on thread_, so their steps need no lock and no
// other operation comes between them.
class TokenStore::Worker {
public:
    explicit Worker(std::filesystem::path app_data_dir)
        : file_(std::move(app_data_dir) / private_folder / token_key) {
        // Started in the body, when every member that run() uses has been constructed.
        thread_ = std::thread([this] { run(); });
    }

    // run() empties the queue before it returns, so the join lasts until the last reply is done.
    // The store must not be destroyed inside a reply, where the worker would be joining itself.
    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

    TokenStoreResult get() {
        if (use_service()) {
            auto found = service_lookup();
            if (settle(found)) {
                // Also reached when a service that answered earlier has gone: the error is
                // reported and the file is not consulted.
                if (!found.error.empty()) return failure(found.error);
                if (found.token) return success(std::move(found.token));
                return migrate_file_token();
            }
        }
        auto read = read_token_file(file_);
        if (!read.error.empty()) return failure(read.error);
        return success(std::move(read.token));
    }

    TokenStoreResult set(const std::string& token) {
        if (token.find('\0') != std::string::npos) return failure("the token must not contain NUL");
        if (use_service()) {
            auto stored = service_store(token);
            if (settle(stored)) {
                if (!stored.error.empty()) return failure(stored.error);
                // A token left in the file by a run without the service is stale now.
                if (auto error = remove_token_file(file_); !error.empty()) return failure(error);
                return success();
            }
        }
        if (auto error = write_token_file(file_, token); !error.empty()) return failure(error);
        return success();
    }

    TokenStoreResult remove() {
        if (use_service()) {
            auto cleared = service_clear();
            // After a successful clear the file is removed too; otherwise the next get() would
            // find the service empty and migrate the old token back into it.
            if (settle(cleared) && !cleared.error.empty()) return failure(cleared.error);
        }
        if (auto error = remove_token_file(file_); !error.empty()) return failure(error);
        return success();
    }

    TokenStoreResult remove_if_current(const std::string& sent_token) {
        auto current = get();
        // With "A" sent and "B" stored, "B" is returned and kept; with "A" stored it is removed.
        // An absent token never equals a string, so nullopt comes back as a success.
        if (!current.ok || current.token != sent_token) return current;
        return remove();
    }

    TokenBackend backend() const { return backend_.load(); }
    const std::filesystem::path& file() const { return file_; }

private:
    void run() {
        pthread_setname_np(pthread_self(), "token-store");
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;  // stopping with nothing left to do
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            // Released while the task runs, so post() never waits for D-Bus or disk.
            lock.unlock();
            // Each task answers its caller; one that throws is dropped, and
            // its caller answered by its responder's end.
            platform::run_guarded("token-store", task);
            lock.lock();
        }
    }

    bool use_service() const { return backend_.load() != TokenBackend::file; }

    // Records whether the service answered; true when its outcome stands.
    bool settle(const ServiceOutcome& outcome) {
        // Returning false sends the caller on to the file. Once the service has answered, a lost
        // connection returns true instead, so its error is reported and no second token is written
        // to the file.
        if (!outcome.answered && backend_.load() == TokenBackend::undecided) {
            backend_ = TokenBackend::file;
            return false;
        }
        if (outcome.answered) backend_ = TokenBackend::secret_service;
        return true;
    }

    // A token saved to the file while no service answered moves into the
    // service the first time it is looked for there.
    TokenStoreResult migrate_file_token() {
        auto read = read_token_file(file_);
        if (!read.error.empty()) return failure(read.error);
        if (!read.token) return success();
        // A failed store is not reported: the caller still gets the token, and the file stays for
        // the next get() to try again. The file goes only after the service holds the token, so an
        // interruption leaves two copies, not none.
        auto stored = service_store(*read.token);
        if (stored.error.empty()) remove_token_file(file_);
        return success(std::move(read.token));
    }

    const std::filesystem::path file_;
    std::atomic<TokenBackend> backend_{TokenBackend::undecided};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::deque<std::function<void()>> tasks_;
    std::thread thread_;
};

TokenStore::TokenStore(std::filesystem::path app_data_dir)
    : worker_(std::make_unique<Worker>(std::move(app_data_dir))) {}

// Defined here because unique_ptr needs the complete Worker type to delete it.
TokenStore::~TokenStore() = default;

void TokenStore::get(TokenStoreReply reply) {
    // The raw pointer outlives the task, since ~Worker runs the whole queue and joins before its
    // members are destroyed.
    worker_->post([w = worker_.get(), reply = std::move(reply)] { reply(w->get()); });
}

void TokenStore::set(std::string token, TokenStoreReply reply) {
    worker_->post([w = worker_.get(), token = std::move(token), reply = std::move(reply)] {
        reply(w->set(token));
    });
}

void TokenStore::remove(TokenStoreReply reply) {
    worker_->post([w = worker_.get(), reply = std::move(reply)] { reply(w->remove()); });
}

void TokenStore::remove_if_current(std::string sent_token, TokenStoreReply reply) {
    worker_->post([w = worker_.get(), sent_token = std::move(sent_token), reply = std::move(reply)] {
        reply(w->remove_if_current(sent_token));
    });
}

TokenBackend TokenStore::backend() const { return worker_->backend(); }

std::filesystem::path TokenStore::fallback_file() const { return worker_->file(); }

}  // namespace shell

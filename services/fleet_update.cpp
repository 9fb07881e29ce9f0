#include "services/fleet_update.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "common/c_handles.h"
#include "common/cjson_handles.h"
#include "common/process_run.h"
#include "common/server_settings.h"
#include "common/settings.h"
#include "control/devcontrol_common.h"
#include "files/safe_file.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "services/fleet_update_files.h"
#include "services/outbox.h"

#ifndef CAR_DEB_ARCH
#define CAR_DEB_ARCH "unknown"
#endif

namespace {

using evp_pkey_ptr = c_handle<EVP_PKEY, EVP_PKEY_free>;
using evp_md_ctx_ptr = c_handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using bio_ptr = c_handle<BIO, BIO_free>;
using curl_ptr = c_handle<CURL, curl_easy_cleanup>;

constexpr const char* c_state_names[] = {"downloading", "verified",    "waiting for rest", "installing",
                                         "healthy",     "rolled back", "refused"};

// The version on trial, when this start is one; heartbeat thread reads.
std::atomic<bool> s_on_trial{false};
std::atomic<bool> s_marked_healthy{false};
std::string s_trial_version;  // written before the service threads start

// A read-only mapping of a whole file, unmapped on every way out.
class mapped_file {
 public:
  mapped_file(void* p, size_t n) : p_(p), n_(n) {}
  ~mapped_file() {
    if (p_ != MAP_FAILED) ::munmap(p_, n_);
  }
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;
  const unsigned char* data() const { return static_cast<const unsigned char*>(p_); }
  bool ok() const { return p_ != MAP_FAILED; }

 private:
  void* p_;
  size_t n_;
};

// The download into an open file: counts what arrives and stops the transfer
// past the bound (curl then reports a write error).
struct download_sink {
  int fd;
  long long bytes = 0;
  long long max_bytes;
  bool too_large = false;
  bool write_failed = false;
};

size_t write_download(void* data, size_t size, size_t nmemb, void* userp) {
  auto* sink = static_cast<download_sink*>(userp);
  const size_t n = size * nmemb;  // libcurl promises at most CURL_MAX_WRITE_SIZE
  if (sink->bytes + static_cast<long long>(n) > sink->max_bytes) {
    sink->too_large = true;
    return 0;
  }
  const char* p = static_cast<const char*>(data);
  size_t left = n;
  while (left > 0) {
    const ssize_t w = ::write(sink->fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      sink->write_failed = true;
      return 0;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  sink->bytes += static_cast<long long>(n);
  return n;
}

// Fetches url into dest (created 0600, replaced), at most max_bytes; "" or
// the reason. A failed fetch leaves no file.
std::string fetch(const std::string& url, const std::string& dest, long long max_bytes) {
  const fd_handle fd(safe_file::open_file(dest, O_WRONLY | O_CREAT | O_TRUNC, 0600).release());
  if (!fd) return "cannot write " + dest + ": " + std::strerror(errno);
  const curl_ptr curl(curl_easy_init());
  if (!curl) {
    ::unlink(dest.c_str());
    return "no transfer handle";
  }
  download_sink sink{fd.get(), 0, max_bytes};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // https only, verified as the settings server is; no redirects, which
  // could lead elsewhere (the signature would still hold, but the bound
  // and the reason would be another server's).
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (const std::string& cafile = car_settings_get().settings_cafile; !cafile.empty())
    curl_easy_setopt(h, CURLOPT_CAINFO, cafile.c_str());
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // An announced length past the bound is refused before a byte is taken.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_download);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  // A poor Wi-Fi link may be slow; one that moves less than 1 KiB/s for a
  // minute is gone.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  const CURLcode res = curl_easy_perform(h);
  std::string why;
  if (sink.too_large || res == CURLE_FILESIZE_EXCEEDED) {
    why = "larger than " + std::to_string(max_bytes) + " bytes";
  } else if (sink.write_failed) {
    why = "cannot write " + dest + ": " + std::strerror(errno);
  } else if (res == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    why = "HTTP status " + std::to_string(status);
  } else if (res != CURLE_OK) {
    why = curl_easy_strerror(res);
  } else if (::fsync(fd.get()) != 0) {
    why = "cannot write " + dest + ": " + std::strerror(errno);
  }
  if (!why.empty()) ::unlink(dest.c_str());
  return why;
}

void remove_package_files(const std::string& version) {
  const std::string deb = update_dir_path(update_package_name(version));
  for (const char* suffix : {"", ".sig", ".part", ".sig.part"}) ::unlink((deb + suffix).c_str());
}

// Keeps only the packages of the two versions (and the state files).
void prune_cache(const std::string& keep_a, const std::string& keep_b) {
  const std::string dir = car_settings_get().update_dir;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> doomed;
  const std::string a = update_package_name(keep_a), b = update_package_name(keep_b);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("car-master_", 0) != 0) continue;
    if (name.rfind(a, 0) == 0 && (name == a || name == a + ".sig")) continue;
    if (name.rfind(b, 0) == 0 && (name == b || name == b + ".sig")) continue;
    doomed.push_back(dir + "/" + name);
  }
  ::closedir(d);
  for (const std::string& p : doomed) ::unlink(p.c_str());
}

// The version's package and signature in the cache, fetched when missing and
// verified either way; "" or the reason (the files are gone then).
std::string ensure_package(const std::string& version) {
  const std::string name = update_package_name(version);
  const std::string deb = update_dir_path(name);
  if (update_check_cached(version).empty()) return "";
  const std::string base = car_settings_get().update_url + "/" + name;
  const auto t0 = std::chrono::steady_clock::now();
  std::string why = fetch(base, deb + ".part", c_update_package_max_bytes);
  if (!why.empty()) why = name + ": " + why;
  if (why.empty()) {
    why = fetch(base + ".sig", deb + ".sig.part", c_update_signature_max_bytes);
    if (!why.empty()) why = name + ".sig: " + why;
  }
  const auto t1 = std::chrono::steady_clock::now();
  if (why.empty()) why = update_check_signature(deb + ".part", deb + ".sig.part", car_settings_get().update_key);
  const auto t2 = std::chrono::steady_clock::now();
  if (why.empty()) why = update_check_fields(deb + ".part", version);
  if (why.empty() && (::rename((deb + ".part").c_str(), deb.c_str()) != 0 ||
                      ::rename((deb + ".sig.part").c_str(), (deb + ".sig").c_str()) != 0)) {
    why = "cannot keep " + deb + ": " + std::strerror(errno);
  }
  if (!why.empty()) {
    remove_package_files(version);
    return why;
  }
  struct stat st {};
  ::stat(deb.c_str(), &st);
  using ms = std::chrono::duration<double, std::milli>;
  my_zlog_info("update: %s, %lld bytes, fetched in %.0f ms, signature verified in %.1f ms", name.c_str(),
               static_cast<long long>(st.st_size), ms(t1 - t0).count(), ms(t2 - t1).count());
  return "";
}

std::chrono::steady_clock::duration scaled(std::chrono::seconds s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(s * car_settings_get().pause_scale);
}

// Returns once the vehicle has stood for the quiet time: no drive or pin
// command for c_update_quiet and the watchdog holding it stopped. Sleeps
// to the end of each quiet minute, so a standing vehicle costs one wake-up
// per wait and a driven one at most one a minute; no command wakes it.
void wait_for_rest(const std::string& version) {
  const auto quiet = scaled(c_update_quiet);
  auto since = std::max(std::chrono::steady_clock::now(), device_last_command());
  for (;;) {
    std::this_thread::sleep_until(since + quiet);
    const auto last = device_last_command();
    if (last <= since && g_devcontrol_exit_count.load() > 5) return;
    if (last > since) {
      my_zlog_info("update to %s: a drive or pin command came; waiting for the next quiet minute", version.c_str());
      since = last;
    } else {
      // Messages of other kinds keep the watchdog from stopping it: not at rest.
      since = std::chrono::steady_clock::now();
    }
  }
}

// Starts the update unit, which runs the installer outside this service;
// "" or why it could not be started.
std::string hand_over(const std::string& version) {
  const child_result r =
      process_run({"systemctl", "start", "--no-block", "car-master-update.service"}, child_output::capture_merged, 4096);
  if (r.exited_ok()) return "";
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  my_zlog_error("update to %s: systemctl start car-master-update.service failed", version.c_str());
  return "the update unit could not be started" + (out.empty() ? std::string() : ": " + out);
}

void update_thread(std::string version, std::string running) {
  update_report(version, update_state::downloading);
  if (std::string why = ensure_package(running); !why.empty()) {
    update_report(version, update_state::refused,
                  "no verified package of the running version " + running + " for a rollback: " + why);
    return;
  }
  if (std::string why = ensure_package(version); !why.empty()) {
    update_report(version, update_state::refused, why);
    return;
  }
  prune_cache(running, version);
  update_report(version, update_state::verified);
  update_report(version, update_state::waiting_for_rest);
  wait_for_rest(version);
  if (!update_write_file(update_dir_path("pending"), "new " + version + "\nold " + running + "\n")) {
    update_report(version, update_state::refused, "cannot write the pending update");
    return;
  }
  update_report(version, update_state::installing);
  if (std::string why = hand_over(version); !why.empty()) {
    ::unlink(update_dir_path("pending").c_str());
    update_report(version, update_state::refused, why);
  }
}

void start_update_thread(const std::string& version, const std::string& running) {
  // Detached: it sleeps or waits on the network, and the process may end at
  // any moment (a stop signal); nothing of it needs undoing then, as the
  // files it writes are complete or renamed into place.
  try {
    std::thread t([version, running] {
      try {
        update_thread(version, running);
      } catch (...) {
        my_zlog_error("update to %s: ended by an exception", version.c_str());
      }
    });
    pthread_setname_np(t.native_handle(), "update");
    t.detach();
  } catch (const std::exception& e) {
    my_zlog_error("update to %s: no thread: %s", version.c_str(), e.what());
  }
}

}  // namespace

const char* update_state_name(update_state state) { return c_state_names[static_cast<int>(state)]; }

bool update_version_valid(const std::string& version) {
  if (version.empty() || version.size() > 64 || version[0] < '0' || version[0] > '9') return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
           c == '~' || c == '-';
  });
}

std::string update_running_version() {
  std::string text;
  if (!update_read_file(car_home_path("version.conf"), 4096, text)) return "";
  text = text.substr(0, text.find('\n'));
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

const char* update_architecture() { return CAR_DEB_ARCH; }

std::string update_package_name(const std::string& version) {
  return "car-master_" + version + "_" + update_architecture() + ".deb";
}

std::string update_dir_path(const std::string& name) { return car_settings_get().update_dir + "/" + name; }

std::string update_check_signature(const std::string& package, const std::string& signature,
                                   const std::string& key_file) {
  std::string key_pem;
  if (!update_read_file(key_file, c_update_key_max_bytes, key_pem))
    return "the key " + key_file + " cannot be read or has more than " + std::to_string(c_update_key_max_bytes) +
           " bytes";
  const bio_ptr bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  const evp_pkey_ptr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return "the key " + key_file + " is not a PEM public key";
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return "the key " + key_file + " is not an Ed25519 key";
  std::string sig;
  if (!update_read_file(signature, c_update_signature_max_bytes, sig)) return "the signature cannot be read";
  const fd_handle fd(safe_file::open_file(package, O_RDONLY).release());
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return "the package cannot be read";
  if (st.st_size <= 0) return "the package is empty";
  if (st.st_size > c_update_package_max_bytes) return "the package is too large";
  // Ed25519 hashes the message twice, so OpenSSL takes it whole: mapped,
  // not copied, even a package at the bound costs no heap.
  const mapped_file map(::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0),
                        static_cast<size_t>(st.st_size));
  if (!map.ok()) return "the package cannot be read";
  const evp_md_ctx_ptr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return "the signature cannot be checked";
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                  map.data(), static_cast<size_t>(st.st_size));
  if (ok != 1) return "the signature does not verify with " + key_file;
  return "";
}

std::string update_check_fields(const std::string& package, const std::string& version) {
  const child_result r =
      process_run({"dpkg-deb", "-f", package, "Package", "Version", "Architecture"}, child_output::capture, 4096);
  if (!r.exited_ok()) return "dpkg-deb cannot read the package's fields";
  const std::pair<const char*, std::string> want[] = {
      {"Package", "car-master"}, {"Version", version}, {"Architecture", update_architecture()}};
  for (const auto& [field, value] : want) {
    const std::string prefix = std::string(field) + ": ";
    std::string got;
    for (size_t from = 0; from < r.output.size();) {
      const size_t end = std::min(r.output.find('\n', from), r.output.size());
      const std::string line = r.output.substr(from, end - from);
      if (line.rfind(prefix, 0) == 0) got = line.substr(prefix.size());
      from = end + 1;
    }
    if (got != value) return std::string("the package's ") + field + " is \"" + got + "\", not \"" + value + "\"";
  }
  return "";
}

std::string update_check_cached(const std::string& version) {
  const std::string deb = update_dir_path(update_package_name(version));
  struct stat st {};
  if (::stat(deb.c_str(), &st) != 0) return "not in the cache";
  std::string why = update_check_signature(deb, deb + ".sig", car_settings_get().update_key);
  if (why.empty()) why = update_check_fields(deb, version);
  return why;
}

void update_report(const std::string& version, update_state state, const std::string& reason) {
  const std::string running = update_running_version();
  if (reason.empty()) {
    my_zlog_info("update to %s: %s", version.c_str(), update_state_name(state));
  } else if (state == update_state::refused || state == update_state::rolled_back) {
    my_zlog_warn("update to %s: %s: %s", version.c_str(), update_state_name(state), reason.c_str());
  } else {
    my_zlog_info("update to %s: %s: %s", version.c_str(), update_state_name(state), reason.c_str());
  }
  cJSON* body = nullptr;
  cjson_ptr root = envelope_new(&body);
  cJSON_AddStringToObject(body, "version", version.c_str());
  cJSON_AddStringToObject(body, "running", running.c_str());
  cJSON_AddStringToObject(body, "state", update_state_name(state));
  if (!reason.empty()) cJSON_AddStringToObject(body, "reason", reason.c_str());
  envelope_publish(envelope_text(root.get(), c_update_reply_type), {mqtt_topic_pure_number()}, outbound::reply);
}

void fleet_update_begin() {
  const car_settings& s = car_settings_get();
  if (s.update_url.empty() || s.update_key.empty()) return;  // off: force_version was only logged
  const std::string running = update_running_version();

  // What the installer left for this version to tell: the rollback it made.
  std::string note;
  if (update_read_file(update_dir_path("rolled-back"), 4096, note)) {
    const size_t nl = note.find('\n');
    std::string reason = nl == std::string::npos ? "" : note.substr(nl + 1);
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    update_report(note.substr(0, nl), update_state::rolled_back, reason);
    ::unlink(update_dir_path("rolled-back").c_str());
  }

  update_pending pending = update_read_pending();
  if (pending.valid && !update_installer_alive()) {
    // The installer was cut off (a power cut, a kill). With the new version
    // in place, its trial goes on under a new installer, which resumes
    // where the first one stopped; before its install, the update starts
    // again from the top, at the next quiet minute.
    if (pending.next == running) {
      my_zlog_warn("update to %s: its installer was cut off; handing over again to finish the trial", running.c_str());
      hand_over(running);
    } else {
      my_zlog_warn("update to %s: cut off before its install; starting again", pending.next.c_str());
      ::unlink(update_dir_path("pending").c_str());
      ::unlink(update_dir_path("starts").c_str());
      pending = {};
    }
  }
  if (pending.valid && pending.next == running) {
    // This start is the new version's trial: the installer counts starts.
    std::string count_text;
    update_read_file(update_dir_path("starts"), 64, count_text);
    const int starts = std::atoi(count_text.c_str()) + 1;
    update_write_file(update_dir_path("starts"), std::to_string(starts) + "\n");
    s_trial_version = running;
    s_on_trial.store(true);
    my_zlog_info("update to %s: start %d on trial", running.c_str(), starts);
  }

  const std::string asked = g_force_version_value;
  if (asked.empty() || asked == running) return;
  if (!update_version_valid(asked)) {
    update_report(asked, update_state::refused, "not a package version");
    return;
  }
  if (update_version_failed(asked)) {
    update_report(asked, update_state::refused, "recorded as failed on this vehicle");
    return;
  }
  if (pending.valid) {
    // An installer is at work (or was cut off): never a second hand-over.
    update_report(asked, update_state::refused, "an update to " + pending.next + " is still pending");
    return;
  }
  if (s.update_url.rfind("https://", 0) != 0) {
    update_report(asked, update_state::refused, "CAR_UPDATE_URL is not an https:// address");
    return;
  }
  if (!update_version_valid(running)) {
    update_report(asked, update_state::refused, "the running version (version.conf) names no package to roll back to");
    return;
  }
  if (::mkdir(s.update_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    update_report(asked, update_state::refused, "cannot make " + s.update_dir + ": " + std::strerror(errno));
    return;
  }
  start_update_thread(asked, running);
}

void fleet_update_heartbeat_sent() {
  if (!s_on_trial.load(std::memory_order_relaxed) || s_marked_healthy.exchange(true)) return;
  if (!update_write_file(update_dir_path("healthy"), s_trial_version + "\n")) {
    my_zlog_error("update to %s: cannot write the health mark", s_trial_version.c_str());
    return;
  }
  update_report(s_trial_version, update_state::healthy);
}

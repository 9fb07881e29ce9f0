#include "services/fleet_update.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "blackbox/blackbox.h"
#include "common/c_handles.h"
#include "common/cjson_handles.h"
#include "common/message_types.h"
#include "common/process_run.h"
#include "common/server_settings.h"
#include "common/service_thread.h"
#include "common/settings.h"
#include "control/devcontrol_common.h"
#include "files/safe_file.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "services/fleet_update_files.h"
#include "services/http_request.h"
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

// The version on trial, when this start is one. Decided on the initial
// thread before the service threads start; the heartbeat thread then reads it
// and alone keeps the stable window.
struct version_trial {
  std::atomic<bool> on{false};
  std::atomic<bool> marked_healthy{false};
  std::string version;
  int start = 0;  // this start's number in the trial
  // The stable window's start and the last heartbeat.
  std::chrono::steady_clock::time_point beats_since{}, last_beat{};
};
version_trial s_trial;

// The update thread's wake-up: a check asked by the operator. Never
// destroyed: the detached thread may wait on it while the process ends.
struct check_wake {
  std::mutex mutex;
  std::condition_variable cv;
  bool asked = false;
};
check_wake& s_wake = *new check_wake;
std::atomic<bool> s_thread_running{false};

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

// The download appended to an open file: counts what arrives (from where
// an earlier transfer stopped) and stops the transfer past the bound (curl
// then reports a write error). A server that answers a range with the whole
// file starts the file again.
struct download_sink {
  int fd;
  CURL* handle;
  long long bytes;  // in the file
  long long max_bytes;
  bool resuming;
  bool status_seen = false;
  bool too_large = false;
  int write_errno = 0;  // kept here: libcurl's own calls change errno afterwards
};

size_t write_download(void* data, size_t size, size_t nmemb, void* userp) {
  auto* sink = static_cast<download_sink*>(userp);
  const size_t n = size * nmemb;  // libcurl promises at most CURL_MAX_WRITE_SIZE
  if (!sink->status_seen) {
    sink->status_seen = true;
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (sink->resuming && status != 206) {
      if (::ftruncate(sink->fd, 0) != 0) {
        sink->write_errno = errno;
        return 0;
      }
      sink->bytes = 0;
    }
  }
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
      sink->write_errno = w < 0 ? errno : EIO;
      return 0;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  sink->bytes += static_cast<long long>(n);
  return n;
}

long scaled_seconds(std::chrono::seconds s) {
  return std::max(1L, static_cast<long>(static_cast<double>(s.count()) * car_settings_get().pause_scale));
}

// What libcurl's TLS failure means, in words that tell the two apart: the
// host's certificate not from a trusted authority (the chain's check failed:
// libcurl says "SSL certificate problem: <OpenSSL's reason>"), or not for
// that name (the chain verified, the name did not).
std::string tls_reason(CURL* h, const char* detail) {
  long verify = 0;
  curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
  const std::string d = detail[0] != '\0' ? std::string(" (") + detail + ")" : "";
  constexpr long c_x509_hostname_mismatch = 62;
  const bool chain_failed = std::strncmp(detail, "SSL certificate problem", 23) == 0;
  if (verify == c_x509_hostname_mismatch || !chain_failed) return "the host's certificate is not for that host name" + d;
  return "the host's certificate is not from an authority CAR_SETTINGS_CAFILE trusts" + d;
}

// Transfer errors after which the same transfer may succeed later: the link,
// not the server's answer.
bool is_cut(CURLcode res) {
  switch (res) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return true;
    default:
      return false;
  }
}

struct fetch_result {
  std::string why;  // "" when the whole file is there
  bool cut = false;  // the link failed: what arrived is kept
  long long bytes = 0;
};

// One transfer of url into dest (0600), appended to what an earlier one
// left there (an HTTP range from its end).
fetch_result fetch_once(const std::string& url, const std::string& dest, long long max_bytes) {
  fetch_result out;
  const fd_handle fd(safe_file::open_file(dest, O_WRONLY | O_CREAT | O_APPEND, 0600).release());
  if (!fd) {
    out.why = "cannot write " + dest + ": " + std::strerror(errno);
    return out;
  }
  struct stat st {};
  long long have = ::fstat(fd.get(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  if (have >= max_bytes && ::ftruncate(fd.get(), 0) == 0) have = 0;
  const curl_ptr curl(curl_easy_init());
  if (!curl) {
    out.why = "no transfer handle";
    return out;
  }
  CURL* h = curl.get();
  download_sink sink{fd.get(), h, have, max_bytes, have > 0};
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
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
  if (have > 0) curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(have));
  // An announced length past the bound is refused before a byte is taken.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes - have));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_download);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, scaled_seconds(c_update_fetch_deadline));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, c_update_low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, scaled_seconds(c_update_low_speed_time));
  const CURLcode res = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  out.bytes = sink.bytes;
  if (sink.too_large || res == CURLE_FILESIZE_EXCEEDED) {
    out.why = "larger than " + std::to_string(max_bytes) + " bytes";
  } else if (sink.write_errno != 0) {
    out.why = "cannot write " + dest + ": " + std::strerror(sink.write_errno);
  } else if (res == CURLE_HTTP_RETURNED_ERROR && status == 416 && have > 0) {
    // The range starts at the end: what was kept is whole (or not this file;
    // its signature tells).
    return out;
  } else if (res == CURLE_HTTP_RETURNED_ERROR) {
    out.why = "HTTP status " + std::to_string(status);
  } else if (res == CURLE_PEER_FAILED_VERIFICATION) {
    out.why = tls_reason(h, detail);
  } else if (res != CURLE_OK) {
    out.why = curl_easy_strerror(res);
    if (detail[0] != '\0') out.why += std::string(": ") + detail;
    out.cut = is_cut(res);
  } else if (status >= 300 && status < 400) {
    const char* to = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &to);
    out.why = "a redirect (HTTP " + std::to_string(status) + (to != nullptr ? std::string(" to ") + to : "") +
              "), which is not followed";
  } else if (::fsync(fd.get()) != 0) {
    out.why = "cannot write " + dest + ": " + std::strerror(errno);
  }
  return out;
}

// Fetches url into dest, at most max_bytes, resuming after each cut; "" or
// the reason. A refused fetch leaves no file; one cut every time keeps what
// arrived for the next check.
std::string fetch(const std::string& url, const std::string& dest, long long max_bytes) {
  fetch_result r;
  for (int attempt = 1; attempt <= c_update_fetch_attempts; ++attempt) {
    r = fetch_once(url, dest, max_bytes);
    if (r.why.empty()) return "";
    if (!r.cut) {
      ::unlink(dest.c_str());
      return r.why;
    }
    if (attempt == c_update_fetch_attempts) break;
    my_zlog_info("update: %s cut at %lld bytes (%s); resuming in %ld s", url.c_str(), r.bytes, r.why.c_str(),
                 scaled_seconds(c_update_retry_pause));
    std::this_thread::sleep_for(std::chrono::seconds(scaled_seconds(c_update_retry_pause)));
  }
  return r.why + "; cut " + std::to_string(c_update_fetch_attempts) + " times, the " + std::to_string(r.bytes) +
         " bytes so far are kept for the next check";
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
  // A fetch that fails leaves only what a cut link brought (kept to be
  // resumed); nothing of it is checked until it is whole.
  if (std::string why = fetch(base, deb + ".part", c_update_package_max_bytes); !why.empty()) return name + ": " + why;
  if (std::string why = fetch(base + ".sig", deb + ".sig.part", c_update_signature_max_bytes); !why.empty())
    return name + ".sig: " + why;
  const auto t1 = std::chrono::steady_clock::now();
  std::string why = update_check_signature(deb + ".part", deb + ".sig.part", car_settings_get().update_key);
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
    if (last <= since && watchdog_count() > 5) return;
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

// The download, the wait for rest and the hand-over; true once handed over.
bool update_to(const std::string& version, const std::string& running) {
  update_report(version, update_state::downloading);
  if (std::string why = ensure_package(running); !why.empty()) {
    update_report(version, update_state::refused,
                  "no verified package of the running version " + running + " for a rollback: " + why);
    return false;
  }
  if (std::string why = ensure_package(version); !why.empty()) {
    update_report(version, update_state::refused, why);
    return false;
  }
  prune_cache(running, version);
  update_report(version, update_state::verified);
  update_report(version, update_state::waiting_for_rest);
  wait_for_rest(version);
  if (!update_write_file(update_dir_path("pending"), "new " + version + "\nold " + running + "\n")) {
    update_report(version, update_state::refused, "cannot write the pending update");
    return false;
  }
  update_report(version, update_state::installing);
  if (std::string why = hand_over(version); !why.empty()) {
    ::unlink(update_dir_path("pending").c_str());
    update_report(version, update_state::refused, why);
    return false;
  }
  return true;
}

struct update_ask {
  std::string version;
  bool allow_downgrade = false;
  bool verified_https = false;
};

// Why the asked version is not to be installed ("" when it is), before
// anything is fetched.
std::string refusal_before_fetch(const update_ask& ask, const std::string& running) {
  const car_settings& s = car_settings_get();
  if (!update_version_valid(ask.version)) return "not a package version";
  if (update_version_failed(ask.version)) return "recorded as failed on this vehicle";
  if (const update_pending pending = update_read_pending(); pending.valid)
    return "an update to " + pending.next + " is still pending";
  if (!ask.verified_https) return "the settings answer did not come over verified HTTPS (CAR_SETTINGS_URL)";
  if (s.update_url.rfind("https://", 0) != 0) return "CAR_UPDATE_URL is not an https:// address";
  if (!update_version_valid(running)) return "the running version (version.conf) names no package to roll back to";
  if (!ask.allow_downgrade) {
    std::string newest;
    update_read_file(update_dir_path("newest"), 4096, newest);
    newest = newest.substr(0, newest.find('\n'));
    const bool newer_ran = update_version_valid(newest) && update_version_compare(newest, running) > 0;
    const std::string& floor = newer_ran ? newest : running;
    if (update_version_compare(ask.version, floor) < 0)
      return "older than " + floor + (newer_ran ? ", which this vehicle has run" : ", the running version") +
             "; a downgrade needs \"allow_downgrade\":true in the settings answer";
  }
  if (std::string why = update_key_refusal(s.update_key); !why.empty()) return why;
  if (::mkdir(s.update_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return "cannot make " + s.update_dir + ": " + std::strerror(errno);
  return update_folder_refusal(s.update_dir);
}

std::chrono::steady_clock::duration next_check_wait(std::mt19937_64& rng) {
  const double full = std::chrono::duration<double>(scaled(c_update_check_interval)).count();
  std::uniform_real_distribution<double> draw(full * 0.75, full);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(draw(rng)));
}

// Acts on the start-up answer, then asks the settings again at each
// jittered interval or when the operator asks, until a hand-over (the
// install restarts this process). A refusal already told is told again only
// when the operator asked for the check.
void update_thread(update_ask ask) {
  std::mt19937_64 rng(std::random_device{}());
  std::string told;  // "<version>\n<reason>" of the last refusal reported
  bool requested = false;
  for (;;) {
    const std::string running = update_running_version();
    if (!ask.version.empty() && ask.version != running) {
      const std::string why = refusal_before_fetch(ask, running);
      if (why.empty()) {
        told.clear();
        if (update_to(ask.version, running)) return;
      } else if (requested || told != ask.version + "\n" + why) {
        told = ask.version + "\n" + why;
        update_report(ask.version, update_state::refused, why);
      }
    }
    {
      std::unique_lock lock(s_wake.mutex);
      s_wake.cv.wait_for(lock, next_check_wait(rng), [] { return s_wake.asked; });
      requested = s_wake.asked;
      s_wake.asked = false;
    }
    const settings_update_ask fresh = settings_fetch_update_ask();
    if (!fresh.error.empty()) {
      my_zlog_warn("update check: the settings request failed: %s", fresh.error.c_str());
      ask = {};
      continue;
    }
    my_zlog_info("update check%s: the settings name %s", requested ? " (asked)" : "",
                 fresh.force_version.empty() ? "no version" : fresh.force_version.c_str());
    ask = {fresh.force_version, fresh.allow_downgrade, fresh.verified_https};
  }
}

void start_update_thread(const update_ask& ask) {
  // Detached: it sleeps or waits on the network, and the process may end at
  // any moment (a stop signal); nothing of it needs undoing then, as the
  // files it writes are complete or renamed into place.
  // Marked running first: the thread may end (a hand-over) before this
  // function returns.
  s_thread_running.store(true);
  const bool started = service_thread_detached("update", [ask] {
    try {
      update_thread(ask);
    } catch (...) {
      my_zlog_error("update to %s: ended by an exception", ask.version.c_str());
    }
    s_thread_running.store(false);
  });
  if (!started) {
    s_thread_running.store(false);
    my_zlog_error("update to %s: no thread could be started", ask.version.c_str());
  }
}

// dpkg's order of the parts of versions: digits compare as numbers, every
// other stretch character by character with "~" first, then the end, then
// letters, then the rest.
int order_of(char c) {
  if (c == '~') return -1;
  if (c >= '0' && c <= '9') return 0;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return c;
  return c + 256;
}

int compare_part(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !(a[i] >= '0' && a[i] <= '9')) || (j < b.size() && !(b[j] >= '0' && b[j] <= '9'))) {
      const int ca = i < a.size() ? order_of(a[i]) : 0;
      const int cb = j < b.size() ? order_of(b[j]) : 0;
      if (ca != cb) return ca < cb ? -1 : 1;
      ++i;
      ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    int first_diff = 0;
    while (i < a.size() && a[i] >= '0' && a[i] <= '9' && j < b.size() && b[j] >= '0' && b[j] <= '9') {
      if (first_diff == 0) first_diff = a[i] - b[j];
      ++i;
      ++j;
    }
    if (i < a.size() && a[i] >= '0' && a[i] <= '9') return 1;
    if (j < b.size() && b[j] >= '0' && b[j] <= '9') return -1;
    if (first_diff != 0) return first_diff < 0 ? -1 : 1;
  }
  return 0;
}

struct version_parts {
  long epoch = 0;
  std::string upstream, revision;
};

version_parts split_version(const std::string& v) {
  version_parts p;
  std::string rest = v;
  if (const size_t colon = rest.find(':'); colon != std::string::npos) {
    p.epoch = std::atol(rest.substr(0, colon).c_str());
    rest = rest.substr(colon + 1);
  }
  if (const size_t dash = rest.rfind('-'); dash != std::string::npos) {
    p.revision = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  p.upstream = rest;
  return p;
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

std::chrono::steady_clock::duration update_health_window() {
  return std::max<std::chrono::steady_clock::duration>(scaled(c_update_health_window), c_update_health_window_floor);
}

std::chrono::steady_clock::duration update_stable_window() {
  return std::max<std::chrono::steady_clock::duration>(scaled(c_update_stable_window), c_update_stable_window_floor);
}

int update_version_compare(const std::string& a, const std::string& b) {
  const version_parts x = split_version(a), y = split_version(b);
  if (x.epoch != y.epoch) return x.epoch < y.epoch ? -1 : 1;
  if (const int c = compare_part(x.upstream, y.upstream); c != 0) return c;
  return compare_part(x.revision, y.revision);
}

namespace {

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::string update_key_refusal(const std::string& key_file) {
  struct stat st {};
  if (::stat(key_file.c_str(), &st) != 0) return "the key " + key_file + " cannot be read: " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "the key " + key_file + " is not a regular file";
  // Whoever may write the key may sign the fleet's packages.
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return "the key " + key_file + " belongs to user " + std::to_string(st.st_uid) + ", not to root";
  if ((st.st_mode & 022) != 0)
    return "the key " + key_file + " may be written by others (mode " + mode_text(st.st_mode) + ")";
  return "";
}

std::string update_folder_refusal(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return "cannot use " + dir + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "the update folder " + dir + " is not a folder";
  // Whoever may write there may swap a verified package for another
  // between the check and dpkg.
  if (st.st_uid != ::geteuid())
    return "the update folder " + dir + " belongs to user " + std::to_string(st.st_uid) + ", not to this one";
  if ((st.st_mode & 022) != 0)
    return "the update folder " + dir + " may be written by others (mode " + mode_text(st.st_mode) + ")";
  return "";
}

std::string update_check_signature(const std::string& package, const std::string& signature,
                                   const std::string& key_file) {
  if (std::string why = update_key_refusal(key_file); !why.empty()) return why;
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
  static_assert(static_cast<int>(update_state::refused) == static_cast<int>(blackbox::update_step::refused));
  blackbox::update(static_cast<blackbox::update_step>(state), version, reason);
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
  envelope_publish(envelope_text(root.get(), msg_number(msg::update_reply)), {mqtt_topic_pure_number()}, outbound::reply);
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
    // The installer was cut off (a power cut, a kill). Inside dpkg, or with
    // the new version in place, a new installer finishes the install and
    // the trial (it resumes where the first one stopped); before its
    // install, the update starts again from the top.
    if (!update_install_mark().empty()) {
      my_zlog_warn("update to %s: its install was cut off inside dpkg; handing over again to finish it",
                   pending.next.c_str());
      hand_over(pending.next);
    } else if (pending.next == running) {
      my_zlog_warn("update to %s: its installer was cut off; handing over again to finish the trial", running.c_str());
      hand_over(running);
    } else {
      my_zlog_warn("update to %s: cut off before its install; starting again", pending.next.c_str());
      ::unlink(update_dir_path("pending").c_str());
      ::unlink(update_dir_path("starts").c_str());
      ::unlink(update_dir_path("stops").c_str());
      pending = {};
    }
  }
  if (const std::string cut = update_install_mark();
      !pending.valid && !cut.empty() && !update_installer_alive()) {
    // A rollback's install cut off inside dpkg (it goes without a pending
    // record): whatever of the two versions runs now, the installer puts
    // the old one back whole.
    my_zlog_warn("update: the rollback's install of %s was cut off inside dpkg; handing over again to finish it",
                 cut.c_str());
    hand_over(cut);
  }
  if (pending.valid && pending.next == running) {
    // This start is the new version's trial: the installer counts starts
    // (and the orderly stops among them: any other end is a crash).
    std::string count_text;
    update_read_file(update_dir_path("starts"), 64, count_text);
    const int starts = std::atoi(count_text.c_str()) + 1;
    update_write_file(update_dir_path("starts"), std::to_string(starts) + "\n");
    s_trial.version = running;
    s_trial.start = starts;
    s_trial.on.store(true);
    my_zlog_info("update to %s: start %d on trial", running.c_str(), starts);
  } else if (update_version_valid(running) && (::mkdir(s.update_dir.c_str(), 0700) == 0 || errno == EEXIST)) {
    // The floor for the versions a server may name without allowing a
    // downgrade: the newest this vehicle has run (a trial's is written by
    // the installer once kept).
    std::string newest;
    update_read_file(update_dir_path("newest"), 4096, newest);
    newest = newest.substr(0, newest.find('\n'));
    if (!update_version_valid(newest) || update_version_compare(running, newest) > 0)
      update_write_file(update_dir_path("newest"), running + "\n");
  }

  const server_settings_record& fetched = server_settings();
  start_update_thread({fetched.force_version, fetched.allow_downgrade, fetched.verified_https});
}

void fleet_update_check_now() {
  if (!s_thread_running.load()) {
    my_zlog_info("update check asked: %s", car_settings_get().update_url.empty() || car_settings_get().update_key.empty()
                                               ? "fleet updates are off (CAR_UPDATE_URL, CAR_UPDATE_KEY)"
                                               : "an update is already under way");
    return;
  }
  {
    std::lock_guard lock(s_wake.mutex);
    s_wake.asked = true;
  }
  s_wake.cv.notify_one();
}

void fleet_update_heartbeat_sent() {
  if (!s_trial.on.load(std::memory_order_relaxed) || s_trial.marked_healthy.load(std::memory_order_relaxed)) return;
  const auto now = std::chrono::steady_clock::now();
  if (s_trial.last_beat == std::chrono::steady_clock::time_point{}) {
    // Connected: the installer's first question answered.
    if (!update_write_file(update_dir_path("beating"), s_trial.version + "\n"))
      my_zlog_error("update to %s: cannot write the heartbeat mark", s_trial.version.c_str());
    s_trial.beats_since = now;
  } else if (now - s_trial.last_beat > c_update_heartbeat_gap_max) {
    my_zlog_info("update to %s: heartbeats stopped for a while; the stable window starts again",
                 s_trial.version.c_str());
    s_trial.beats_since = now;
  }
  s_trial.last_beat = now;
  if (now - s_trial.beats_since < update_stable_window()) return;
  s_trial.marked_healthy.store(true);
  if (!update_write_file(update_dir_path("healthy"), s_trial.version + "\n")) {
    my_zlog_error("update to %s: cannot write the health mark", s_trial.version.c_str());
    return;
  }
  update_report(s_trial.version, update_state::healthy);
}

void fleet_update_stopped() {
  if (!s_trial.on.load() || s_trial.marked_healthy.load()) return;
  update_write_file(update_dir_path("stops"), std::to_string(s_trial.start) + "\n");
}

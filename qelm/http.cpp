/*
 * Performs the library's HTTP GETs and POSTs through libcurl, bounded in time by QELM_NET_TIMEOUT
 * (30 seconds by default) and in size by kMaxResponse. HttpExchange runs one transfer into a
 * string and pushes a BAD_URL or NETWORK line when it fails. HttpGetAll runs many GETs side by
 * side on one multi handle, spools each body to a temporary file and pushes nothing;
 * RecordHttpFailure pushes a failed answer's line later. Both call InitCurlOnce before making any
 * handle and share Configure's options; only GETs follow redirects.
 */
#include "qelm/http.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace qelm {
namespace {

// Answers above this size are refused: a time stamp or a revocation list is
// far smaller, and a runaway server must not exhaust memory.
constexpr size_t kMaxResponse = 64u << 20;

// A missing, zero, negative or non-numeric value gives 30; "15s" gives 15, because strtol stops at
// the first non-digit.
long TimeoutSeconds() {
  const char* value = std::getenv("QELM_NET_TIMEOUT");
  long seconds = value != nullptr ? std::strtol(value, nullptr, 10) : 0;
  return seconds > 0 ? seconds : 30;
}

// libcurl delivers size*count bytes. Returning any other count makes it abort with
// CURLE_WRITE_ERROR: 63 MiB already held plus a 2 MiB chunk exceeds 64 MiB and aborts.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<std::string*>(user);
  size_t n = size * count;
  if (response->size() + n > kMaxResponse) return 0;  // aborts the transfer
  response->append(data, n);
  return n;
}

// Redirects a list's point may answer with before the list: a point moved
// to another address is still read, a loop ends soon.
constexpr long kMaxRedirects = 3;

// A body written to its file as it arrives, within kMaxResponse.
struct Spool {
  std::FILE* file = nullptr;
  size_t size = 0;
  bool tooLarge = false;
};

// tooLarge tells the size cutoff apart from a failed fwrite, since both abort with the same write
// error; ReasonOf reads it.
size_t SpoolToFile(char* data, size_t size, size_t count, void* user) {
  auto* spool = static_cast<Spool*>(user);
  size_t n = size * count;
  if (spool->size + n > kMaxResponse) {
    spool->tooLarge = true;
    return 0;  // aborts the transfer
  }
  if (std::fwrite(data, 1, n, spool->file) != n) return 0;
  spool->size += n;
  return n;
}

// The static is initialised once even when threads race, so curl_global_init runs a single time
// before any handle is made; its result is not checked.
void InitCurlOnce() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// The settings every exchange shares: http and https only, no signals, the
// time-outs, HTTP errors as failures, and the answer given to writer.
template <typename Sink>
void Configure(CURL* curl, const std::string& url, long timeout, char* error,
               size_t (*writer)(char*, size_t, size_t, void*), Sink* sink) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);
  // The connect time-out is the smaller of timeout and 10 seconds: 5 stays 5, 30 becomes 10.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout < 10 ? timeout : 10L);
  // A status of 400 or above then ends the transfer as CURLE_HTTP_RETURNED_ERROR instead of being
  // read as a body.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // libcurl writes into error during the transfer, so the caller's buffer must outlive it, as must
  // sink.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(sink));
}

bool IsHttpUrl(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

// A GET follows a few redirects to http and https addresses, within the
// same time and size bounds as the whole exchange.
void FollowRedirects(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

// What the point answered, said for the administrator, for a GET that
// gave no list.
std::string ReasonOf(CURL* curl, CURLcode result, const Spool& spool) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  switch (result) {
    case CURLE_TOO_MANY_REDIRECTS:
      return "точка перенаправляет запрос более " + std::to_string(kMaxRedirects) + " раз";
    case CURLE_UNSUPPORTED_PROTOCOL: {
      char* target = nullptr;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
      if (status >= 300 && status < 400) {
        return std::string("точка перенаправляет запрос на адрес не по http или https") +
               (target != nullptr ? std::string(" (") + target + ")" : std::string());
      }
      break;
    }
    case CURLE_HTTP_RETURNED_ERROR:
      return "точка ответила кодом HTTP " + std::to_string(status);
    case CURLE_WRITE_ERROR:
      if (spool.tooLarge) return "ответ больше " + std::to_string(kMaxResponse >> 20) + " МБ";
      break;
    default:
      break;
  }
  return "нет ответа";
}

// Prefers libcurl's detailed message in error and falls back to the generic text for the code when
// the buffer stayed empty.
std::string FailureText(const std::string& url, const char* error, CURLcode result) {
  return url + ": " + (error[0] != '\0' ? error : curl_easy_strerror(result));
}

HttpAnswer FailedAnswer(uint32_t code, std::string failure) {
  HttpAnswer answer;
  answer.code = code;
  answer.failure = std::move(failure);
  return answer;
}

}  // namespace

// response is cleared on entry and again on failure, so a caller never sees a partial body.
// headers and body must stay alive until curl_easy_perform returns, since libcurl reads them
// during the transfer. With POSTFIELDSIZE_LARGE the body may contain NUL bytes. contentType must
// be non-null when body is.
uint32_t HttpExchange(Context* context, const std::string& url, const std::string* body, const char* contentType,
                      std::string* response) {
  response->clear();
  if (!IsHttpUrl(url)) return Fail(context, ORLAX_E_BAD_URL, url);
  InitCurlOnce();
  std::unique_ptr<CURL, Deleter<curl_easy_cleanup>> curl(curl_easy_init());
  if (curl == nullptr) throw std::bad_alloc();
  std::unique_ptr<curl_slist, Deleter<curl_slist_free_all>> headers;
  char error[CURL_ERROR_SIZE] = "";
  Configure(curl.get(), url, TimeoutSeconds(), error, Collect, response);
  if (body == nullptr) FollowRedirects(curl.get());
  if (body != nullptr) {
    std::string header = std::string("Content-Type: ") + contentType;
    headers.reset(curl_slist_append(nullptr, header.c_str()));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  CURLcode result = curl_easy_perform(curl.get());
  if (result != CURLE_OK) {
    response->clear();
    return Fail(context, ORLAX_E_NETWORK, FailureText(url, error, result));
  }
  return 0;
}

// answers and transfers are sized once and never resized, so the spool, error buffer and file
// pointers handed to libcurl stay valid. A bad URL or a failed temporary file marks its entry done
// without a handle.
std::vector<HttpAnswer> HttpGetAll(const std::vector<std::string>& urls) {
  struct Transfer {
    std::unique_ptr<CURL, Deleter<curl_easy_cleanup>> curl;
    char error[CURL_ERROR_SIZE] = "";
    Spool spool;
    bool done = false;
  };
  std::vector<HttpAnswer> answers(urls.size());
  std::vector<Transfer> transfers(urls.size());
  InitCurlOnce();
  std::unique_ptr<CURLM, Deleter<curl_multi_cleanup>> multi(curl_multi_init());
  if (multi == nullptr) throw std::bad_alloc();
  const long timeout = TimeoutSeconds();
  for (size_t i = 0; i < urls.size(); ++i) {
    if (!IsHttpUrl(urls[i])) {
      answers[i] = FailedAnswer(ORLAX_E_BAD_URL, urls[i]);
      transfers[i].done = true;
      continue;
    }
    answers[i].body.reset(platform::CreateTemporaryFileStream());
    if (answers[i].body == nullptr) {
      answers[i] = FailedAnswer(ORLAX_E_FILE_CREATE, urls[i] + ": tmpfile");
      transfers[i].done = true;
      continue;
    }
    transfers[i].spool.file = answers[i].body.get();
    transfers[i].curl.reset(curl_easy_init());
    if (transfers[i].curl == nullptr) throw std::bad_alloc();
    Configure(transfers[i].curl.get(), urls[i], timeout, transfers[i].error, SpoolToFile, &transfers[i].spool);
    FollowRedirects(transfers[i].curl.get());
    curl_multi_add_handle(multi.get(), transfers[i].curl.get());
  }
  // Every transfer ends by itself within its time-out.
  int running = 0;
  // curl_multi_perform advances all transfers, and the poll waits at most a second for activity.
  // The loop ends when none is running, or early on a multi error.
  do {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running > 0 && curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  } while (running > 0);
  int left = 0;
  // Each finished message is matched to its transfer by handle pointer. The status is recorded
  // even for failures. On success the file is flushed and rewound so the reader starts at byte 0;
  // if that fails, FailedAnswer drops the body.
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    for (size_t i = 0; i < urls.size(); ++i) {
      if (transfers[i].curl.get() != message->easy_handle) continue;
      transfers[i].done = true;
      curl_easy_getinfo(transfers[i].curl.get(), CURLINFO_RESPONSE_CODE, &answers[i].status);
      if (message->data.result != CURLE_OK) {
        answers[i].body.reset();
        answers[i].code = ORLAX_E_NETWORK;
        answers[i].failure = FailureText(urls[i], transfers[i].error, message->data.result);
        answers[i].reason = ReasonOf(transfers[i].curl.get(), message->data.result, transfers[i].spool);
      } else if (std::fflush(answers[i].body.get()) != 0 || std::fseek(answers[i].body.get(), 0, SEEK_SET) != 0) {
        answers[i] = FailedAnswer(ORLAX_E_FILE_WRITE, urls[i] + ": tmpfile");
      }
    }
  }
  // Every handle is removed from the multi handle before either is destroyed. An entry still not
  // done was never reported finished, so it is given a NETWORK answer.
  for (size_t i = 0; i < urls.size(); ++i) {
    if (transfers[i].curl != nullptr) curl_multi_remove_handle(multi.get(), transfers[i].curl.get());
    if (!transfers[i].done) {  // the multi interface itself failed
      answers[i] = FailedAnswer(ORLAX_E_NETWORK, urls[i] + ": " + curl_easy_strerror(CURLE_FAILED_INIT));
    }
  }
  return answers;
}

// Fail's default arguments name this file and line, not the caller's. Any pending OpenSSL queue is
// appended to the failure text.
uint32_t RecordHttpFailure(Context* context, const HttpAnswer& answer) {
  return Fail(context, answer.code, answer.failure);
}

}  // namespace qelm

// The curl_* functions this program calls, as forwarders into libcurl, which
// is opened on the first call (see core/shared_library.h). Each forwarder
// looks its function up once. Without the library every forwarder answers
// the failure value of its function (a null handle, CURLE_FAILED_INIT,
// CURLM_INTERNAL_ERROR, CURLUE_OUT_OF_MEMORY), so that callers take their
// usual error paths; CurlLibrary().Error() says what is missing.
//
// A curl function not listed here fails the link: add its forwarder below.

// The type-checking macros would turn the definitions below into calls.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>

#include "core/shared_library.h"

namespace tv {

SharedLibrary& CurlLibrary() {
  static SharedLibrary* lib = new SharedLibrary("libcurl.so.4");  // never closed
  return *lib;
}

}  // namespace tv

// The library's own `name`, typed as our declaration of it.
#define TV_CURL_FORWARD(name) \
  static const auto real = reinterpret_cast<decltype(&::name)>(tv::CurlLibrary().Symbol(#name))

extern "C" {

CURLcode curl_global_init(long flags) {
  TV_CURL_FORWARD(curl_global_init);
  return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  TV_CURL_FORWARD(curl_easy_init);
  return real ? real() : nullptr;
}

// The one value after `option` is passed on with the type the option's
// number range gives it, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  TV_CURL_FORWARD(curl_easy_setopt);
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = real(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    rc = real(curl, option, va_arg(ap, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = real(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = real(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every CURLINFO value takes one pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  TV_CURL_FORWARD(curl_easy_getinfo);
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = real(curl, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

void curl_easy_reset(CURL* curl) {
  TV_CURL_FORWARD(curl_easy_reset);
  if (real) real(curl);
}

void curl_easy_cleanup(CURL* curl) {
  TV_CURL_FORWARD(curl_easy_cleanup);
  if (real) real(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  TV_CURL_FORWARD(curl_easy_strerror);
  return real ? real(code) : "libcurl is not available";
}

void curl_free(void* p) {
  TV_CURL_FORWARD(curl_free);
  if (real) real(p);
}

CURLM* curl_multi_init(void) {
  TV_CURL_FORWARD(curl_multi_init);
  return real ? real() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  TV_CURL_FORWARD(curl_multi_add_handle);
  return real ? real(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  TV_CURL_FORWARD(curl_multi_remove_handle);
  return real ? real(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  TV_CURL_FORWARD(curl_multi_perform);
  return real ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* numfds) {
  TV_CURL_FORWARD(curl_multi_poll);
  return real ? real(multi, extra_fds, extra_nfds, timeout_ms, numfds) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  TV_CURL_FORWARD(curl_multi_wakeup);
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  TV_CURL_FORWARD(curl_multi_info_read);
  return real ? real(multi, msgs_in_queue) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  TV_CURL_FORWARD(curl_multi_cleanup);
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
  TV_CURL_FORWARD(curl_multi_strerror);
  return real ? real(code) : "libcurl is not available";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  TV_CURL_FORWARD(curl_slist_append);
  return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  TV_CURL_FORWARD(curl_slist_free_all);
  if (real) real(list);
}

CURLU* curl_url(void) {
  TV_CURL_FORWARD(curl_url);
  return real ? real() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  TV_CURL_FORWARD(curl_url_cleanup);
  if (real) real(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  TV_CURL_FORWARD(curl_url_get);
  return real ? real(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  TV_CURL_FORWARD(curl_url_set);
  return real ? real(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  TV_CURL_FORWARD(curl_url_strerror);
  return real ? real(code) : "libcurl is not available";
}

}  // extern "C"

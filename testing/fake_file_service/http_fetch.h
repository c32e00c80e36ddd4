// Test support: one HTTP request through libcurl with its status, headers and body,
// for the tests of the byte server and of the stateful service's byte URLs.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace fake_file_service {

struct Response {
  CURLcode result = CURLE_OK;
  long code = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower case
};

// libcurl hands over the body in pieces and treats a return value other than `size * count` as a
// write error, so the full count is returned. `out` must point to a string, as `fetch` arranges.
inline std::size_t on_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Called once per header line. The status line and the closing blank line hold no colon and are
// skipped. A name that comes twice keeps its last value.
inline std::size_t on_header(char* data, std::size_t size, std::size_t count, void* out) {
  std::string line(data, size * count);
  if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * count;
}

// One request on `handle` (reused across calls, so connections are kept alive).
inline Response fetch(CURL* handle, const std::string& method, const std::string& url,
                      std::vector<std::string> headers = {}, const std::string* upload = nullptr,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  Response response;
  // Reset drops the options of the previous request, such as NOBODY after a HEAD, but keeps live
  // connections.
  curl_easy_reset(handle);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (method == "HEAD") curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  // A PUT needs a non-null `upload`. libcurl does not copy POSTFIELDS, so the string has to stay
  // unchanged until the transfer ends.
  if (method == "PUT") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, upload->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload->size()));
  }
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
  response.result = curl_easy_perform(handle);
  // The code stays 0 when no response arrived; `result` then tells why.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.code);
  // The list can be freed only after the transfer, because libcurl reads it while sending.
  curl_slist_free_all(list);
  return response;
}

}  // namespace fake_file_service

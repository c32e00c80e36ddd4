/*
 * Turns a failed byte transfer into a gRPC status. For an HTTP error, refusal prefers the code and
 * message of a JSON error body and falls back for each separately: the code to from_http, the
 * message to the status digits. The two response headers it looks up reach the metadata only if
 * their values pass a character check. No state is kept between calls.
 */
#include "remote/grpc/refusal.h"

#include <array>
#include <cstdio>

#include "base/json/json.h"

namespace ksfs_mount::remote::grpc {

namespace {

struct CodeName {
  std::string_view name;
  ::grpc::StatusCode code;
};

// Names are matched exactly, case included; one that is not listed leaves the code to the HTTP
// status.
constexpr std::array<CodeName, 15> json_codes = {{
    {"canceled", ::grpc::StatusCode::CANCELLED},
    {"invalid_argument", ::grpc::StatusCode::INVALID_ARGUMENT},
    {"deadline_exceeded", ::grpc::StatusCode::DEADLINE_EXCEEDED},
    {"not_found", ::grpc::StatusCode::NOT_FOUND},
    {"already_exists", ::grpc::StatusCode::ALREADY_EXISTS},
    {"permission_denied", ::grpc::StatusCode::PERMISSION_DENIED},
    {"resource_exhausted", ::grpc::StatusCode::RESOURCE_EXHAUSTED},
    {"failed_precondition", ::grpc::StatusCode::FAILED_PRECONDITION},
    {"aborted", ::grpc::StatusCode::ABORTED},
    {"out_of_range", ::grpc::StatusCode::OUT_OF_RANGE},
    {"unimplemented", ::grpc::StatusCode::UNIMPLEMENTED},
    {"internal", ::grpc::StatusCode::INTERNAL},
    {"unavailable", ::grpc::StatusCode::UNAVAILABLE},
    {"data_loss", ::grpc::StatusCode::DATA_LOSS},
    {"unauthenticated", ::grpc::StatusCode::UNAUTHENTICATED},
}};

// Accepts tab and 0x20 to 0x7E, so one control or non-ASCII byte makes refusal treat the content
// type as not XML.
bool header_text(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
  return true;
}

::grpc::StatusCode from_http(long status, bool xml) {
  if (status == 416) return ::grpc::StatusCode::OUT_OF_RANGE;
  // 403 and 404 get their own codes only with an XML content type; any other 404 without a usable
  // JSON code ends as UNKNOWN.
  if (xml && status == 403) return ::grpc::StatusCode::PERMISSION_DENIED;
  if (xml && status == 404) return ::grpc::StatusCode::NOT_FOUND;
  if ((status >= 500 && status <= 599) || status == 408 || status == 429) return ::grpc::StatusCode::UNAVAILABLE;
  return ::grpc::StatusCode::UNKNOWN;
}

}  // namespace

Status transport(const HttpFailure& failure) { return make_status(::grpc::StatusCode::UNAVAILABLE, failure.text); }

Status refusal(const HttpResponse& response) {
  StatusMetadata metadata;
  for (std::string_view key : {"retry-after", "x-kest-error-code"})
    if (auto value = response.header(key); value && printable_ascii(*value)) metadata.emplace(key, *value);

  auto type = response.header("content-type");
  const bool xml = type && header_text(*type) && type->find("xml") != std::string::npos;

  kest::json::Json body;  // null unless the body is JSON
  // A body cut off at the limit is not parsed, as its JSON would be incomplete; body stays null
  // and both fallbacks apply.
  if (!response.truncated) {
    std::string_view text(reinterpret_cast<const char*>(response.body.data()), response.body.size());
    if (auto parsed = kest::json::parse(text)) body = std::move(*parsed);
  }

  std::optional<::grpc::StatusCode> code;
  std::optional<std::string> message;
  if (body.is_object()) {
    if (auto found = body.find("code"); found != body.end() && found->is_string()) {
      const auto& name = found->get_ref<const std::string&>();
      for (const auto& row : json_codes)
        if (row.name == name) code = row.code;
    }
    if (auto found = body.find("message"); found != body.end() && found->is_string())
      message = found->get<std::string>();
  }
  // An empty message string in the body still counts as a message. The remainder keeps the
  // fallback within the buffer: 503 gives "503".
  if (!message) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03ld", response.status % 1000);
    message = digits;
  }
  // A code from the body outranks the HTTP status: a 503 carrying "not_found" becomes NOT_FOUND,
  // not UNAVAILABLE.
  return make_status(code.value_or(from_http(response.status, xml)), std::move(*message), std::move(metadata));
}

}  // namespace ksfs_mount::remote::grpc

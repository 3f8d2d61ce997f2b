#pragma once
// What the control service sees and sends: query strings, the traffic body, status
// texts, and the strict decoding of its response records. Pure functions, no I/O.
//
// Response records are decoded strictly: a required member that is missing, or any
// member of the record that occurs twice, makes the body undecodable and the error
// names the field. Members not listed are ignored. Each record is also accepted in
// array form, its members in declaration order (for example ["h:1", null, "id"] for
// a JoinOkData).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvu/result.hpp"
#include "proxy/api/service.hpp"

namespace vardel_korvu::api {

// Response records of the control service.
struct JoinOkData {
  std::string host_addr;
  std::optional<std::string> rewrite_host_addr;  // absent or null: none
  std::optional<std::string> connect_id;         // absent or null: none
};
struct JoinOkResponse {
  JoinOkData data;
};
struct JoinDenyData {
  std::string kick_reason;
};
struct JoinDenyResponse {
  JoinDenyData data;
};
struct TrafficResponseData {
  std::vector<std::string> connections_to_end;  // may be empty; order and duplicates kept
};
struct TrafficResponse {
  TrafficResponseData data;
};

// The application/x-www-form-urlencoded serializer of the WHATWG URL standard:
// ASCII alphanumerics and "*-._" stay, a space becomes "+", every other byte is
// written %XX (upper-case hex).
std::string form_urlencode(std::string_view bytes);

// The seven parameters of open, always all of them, in order; an absent optional
// value is sent empty ("client_addr=").
std::string open_query(const JoinRequest& request);
// cid, send, recv.
std::string closed_query(std::string_view connection_id, std::uint64_t send_bytes, std::uint64_t recv_bytes);
// Appends `query` to whatever query `url` already carries ("?" or "&"). `url` has no
// fragment (endpoints are resolved references, which never keep one).
std::string with_query(std::string_view url, std::string_view query);

// {"<cid>":{"send_bytes":N,"recv_bytes":M}} without whitespace.
std::string traffic_body(std::string_view connection_id, std::uint64_t send_bytes, std::uint64_t recv_bytes);

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string_view reason_phrase(long status);
// "404 Not Found".
std::string status_text(long status);

// Decoders. Errors carry the JSON reader's message, or name the offending field:
// "missing field `data`", "duplicate field `kick_reason`", "invalid type for field
// `host_addr`: expected a string".
korvu::Result<JoinOkResponse> decode_join_ok_response(std::string_view body);
korvu::Result<JoinDenyResponse> decode_join_deny_response(std::string_view body);
korvu::Result<TrafficResponse> decode_traffic_response(std::string_view body);

}  // namespace vardel_korvu::api

#include "proxy/api/wire.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vardel_korvu::api {
namespace {

using Json = nlohmann::json;

// Where a JSON object sits in the document: one segment per step from the root, "k:"
// and the member name inside an object, "[]" for any element of an array.
using Path = std::vector<std::string>;

// The members that occurred more than once, by the object they occurred in. The JSON
// reader keeps only the last of them; the parser callback below sees every one.
using Duplicates = std::set<std::pair<Path, std::string>>;

korvu::Result<Json> parse_tracking_duplicates(std::string_view body, Duplicates& duplicates) {
  struct Frame {
    bool object;
    Path path;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Frame> stack;
  auto child_path = [&stack]() {
    if (stack.empty()) return Path{};
    const Frame& parent = stack.back();
    Path path = parent.path;
    path.push_back(parent.object ? "k:" + parent.last_key : std::string("[]"));
    return path;
  };
  Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        stack.push_back(Frame{true, child_path(), {}, {}});
        break;
      case Json::parse_event_t::array_start:
        stack.push_back(Frame{false, child_path(), {}, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!stack.empty() && parsed.is_string()) {
          Frame& frame = stack.back();
          frame.last_key = parsed.get<std::string>();
          if (!frame.keys.insert(frame.last_key).second) duplicates.emplace(frame.path, frame.last_key);
        }
        break;
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    return Json::parse(body.begin(), body.end(), callback);
  } catch (const Json::exception& e) {
    return korvu::Error(e.what());
  }
}

// One record of a response, in object form or in array form.
class RecordReader {
 public:
  static korvu::Result<RecordReader> open(const Json& value, Path path, std::string_view record,
                                          std::size_t field_count, const Duplicates& duplicates) {
    if (value.is_object()) return RecordReader(value, std::move(path), false, duplicates);
    if (value.is_array()) {
      if (value.size() != field_count) {
        return korvu::Error(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(),
                                        record, field_count));
      }
      return RecordReader(value, std::move(path), true, duplicates);
    }
    return korvu::Error(fmt::format("invalid type: {}, expected struct {}", value.type_name(), record));
  }

  // The member, or null when an optional member is absent.
  korvu::Result<const Json*> field(std::size_t index, std::string_view name, bool required) const {
    if (array_) return &(*value_)[index];
    if (duplicates_->contains({path_, std::string(name)})) {
      return korvu::Error(fmt::format("duplicate field `{}`", name));
    }
    auto it = value_->find(name);
    if (it == value_->end()) {
      if (required) return korvu::Error(fmt::format("missing field `{}`", name));
      return static_cast<const Json*>(nullptr);
    }
    return &*it;
  }

  Path child_path(std::string_view name) const {
    Path path = path_;
    path.push_back(array_ ? std::string("[]") : "k:" + std::string(name));
    return path;
  }

 private:
  RecordReader(const Json& value, Path path, bool array, const Duplicates& duplicates)
      : value_(&value), path_(std::move(path)), array_(array), duplicates_(&duplicates) {}

  const Json* value_;
  Path path_;
  bool array_;
  const Duplicates* duplicates_;
};

korvu::Error invalid_type(std::string_view field, const Json& value, std::string_view expected) {
  return korvu::Error(fmt::format("invalid type for field `{}`: {}, expected {}", field, value.type_name(), expected));
}

korvu::Result<std::string> required_string(const RecordReader& record, std::size_t index, std::string_view name) {
  auto member = record.field(index, name, true);
  if (!member) return std::move(member).error();
  if (!(*member)->is_string()) return invalid_type(name, **member, "a string");
  return (*member)->get<std::string>();
}

korvu::Result<std::optional<std::string>> optional_string(const RecordReader& record, std::size_t index,
                                                          std::string_view name) {
  auto member = record.field(index, name, false);
  if (!member) return std::move(member).error();
  if (*member == nullptr || (*member)->is_null()) return std::optional<std::string>();
  if (!(*member)->is_string()) return invalid_type(name, **member, "a string or null");
  return std::optional<std::string>((*member)->get<std::string>());
}

// The member `data` of a response, as a record reader of its own.
korvu::Result<RecordReader> data_record(const Json& root, std::string_view response, std::string_view data_name,
                                        std::size_t data_fields, const Duplicates& duplicates) {
  auto outer = RecordReader::open(root, Path{}, response, 1, duplicates);
  if (!outer) return std::move(outer).error();
  auto data = outer->field(0, "data", true);
  if (!data) return std::move(data).error();
  return RecordReader::open(**data, outer->child_path("data"), data_name, data_fields, duplicates);
}

void append_hex_byte(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0f]);
}

void append_pair(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out.push_back('&');
  out += form_urlencode(name);
  out.push_back('=');
  out += form_urlencode(value);
}

}  // namespace

std::string form_urlencode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    bool keep = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                byte == '*' || byte == '-' || byte == '.' || byte == '_';
    if (keep) {
      out.push_back(c);
    } else if (byte == ' ') {
      out.push_back('+');
    } else {
      append_hex_byte(out, byte);
    }
  }
  return out;
}

std::string open_query(const JoinRequest& request) {
  std::string out;
  append_pair(out, "player_name", request.player_name.value_or(""));
  append_pair(out, "player_uuid", request.player_uuid.value_or(""));
  append_pair(out, "client_addr", request.client_addr.value_or(""));
  append_pair(out, "client_host", request.client_host);
  append_pair(out, "entry_node_key", request.entry_node_key);
  append_pair(out, "korvu_online", std::to_string(request.korvu_online));
  append_pair(out, "protocol_version", std::to_string(request.protocol_version));
  return out;
}

std::string closed_query(std::string_view connection_id, std::uint64_t send_bytes, std::uint64_t recv_bytes) {
  std::string out;
  append_pair(out, "cid", connection_id);
  append_pair(out, "send", std::to_string(send_bytes));
  append_pair(out, "recv", std::to_string(recv_bytes));
  return out;
}

std::string with_query(std::string_view url, std::string_view query) {
  std::string out(url);
  auto mark = out.find('?');
  if (mark == std::string::npos) {
    out.push_back('?');
  } else if (mark + 1 < out.size()) {
    out.push_back('&');
  }
  out += query;
  return out;
}

std::string traffic_body(std::string_view connection_id, std::uint64_t send_bytes, std::uint64_t recv_bytes) {
  nlohmann::ordered_json counts;
  counts["send_bytes"] = send_bytes;
  counts["recv_bytes"] = recv_bytes;
  nlohmann::ordered_json body;
  body[std::string(connection_id)] = std::move(counts);
  // Ids come from the control service's own JSON or from the mock, so they are valid
  // UTF-8; a stray invalid byte is replaced rather than failing the report.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

korvu::Result<JoinOkResponse> decode_join_ok_response(std::string_view body) {
  Duplicates duplicates;
  auto root = parse_tracking_duplicates(body, duplicates);
  if (!root) return std::move(root).error();
  auto data = data_record(*root, "JoinOkResponse", "JoinOkData", 3, duplicates);
  if (!data) return std::move(data).error();
  auto host_addr = required_string(*data, 0, "host_addr");
  if (!host_addr) return std::move(host_addr).error();
  auto rewrite_host_addr = optional_string(*data, 1, "rewrite_host_addr");
  if (!rewrite_host_addr) return std::move(rewrite_host_addr).error();
  auto connect_id = optional_string(*data, 2, "connect_id");
  if (!connect_id) return std::move(connect_id).error();
  return JoinOkResponse{JoinOkData{std::move(*host_addr), std::move(*rewrite_host_addr), std::move(*connect_id)}};
}

korvu::Result<JoinDenyResponse> decode_join_deny_response(std::string_view body) {
  Duplicates duplicates;
  auto root = parse_tracking_duplicates(body, duplicates);
  if (!root) return std::move(root).error();
  auto data = data_record(*root, "JoinDenyResponse", "JoinDenyData", 1, duplicates);
  if (!data) return std::move(data).error();
  auto kick_reason = required_string(*data, 0, "kick_reason");
  if (!kick_reason) return std::move(kick_reason).error();
  return JoinDenyResponse{JoinDenyData{std::move(*kick_reason)}};
}

korvu::Result<TrafficResponse> decode_traffic_response(std::string_view body) {
  Duplicates duplicates;
  auto root = parse_tracking_duplicates(body, duplicates);
  if (!root) return std::move(root).error();
  auto data = data_record(*root, "TrafficResponse", "TrafficResponseData", 1, duplicates);
  if (!data) return std::move(data).error();
  auto member = data->field(0, "connections_to_end", true);
  if (!member) return std::move(member).error();
  const Json& list = **member;
  if (!list.is_array()) return invalid_type("connections_to_end", list, "a sequence of strings");
  TrafficResponse response;
  response.data.connections_to_end.reserve(list.size());
  for (const Json& id : list) {
    if (!id.is_string()) return invalid_type("connections_to_end", id, "a string");
    response.data.connections_to_end.push_back(id.get<std::string>());
  }
  return response;
}

}  // namespace vardel_korvu::api

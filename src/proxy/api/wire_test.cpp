/*
 * Checks the control-service wire helpers as pure functions: each test feeds literal inputs and
 * compares the exact output string or the decoded record. The encoding tests pin the byte-for-byte
 * results of form_urlencode, open_query, closed_query, with_query and traffic_body, and the status
 * tests pin the reason-phrase lookup. The decoding tests cover the object and array forms,
 * optional members given as null or left out, ignored and repeated members, and a parameterised
 * table of rejected bodies whose full error text must contain a given fragment. No test shares
 * state with another.
 */
#include "proxy/api/wire.hpp"

#include <gtest/gtest.h>

namespace vardel_korvu::api {
namespace {

// The four kept punctuation characters pass through unchanged; in the next case a space becomes
// "+", while "&" and "=" are escaped so that a value cannot split the query into extra parameters.
TEST(FormUrlencode, KeepsUnreservedSetAndEncodesEverythingElse) {
  EXPECT_EQ(form_urlencode("aZ09*-._"), "aZ09*-._");
  EXPECT_EQ(form_urlencode("Steve Jobs&co=1"), "Steve+Jobs%26co%3D1");
  // Bytes above 0x7F are escaped one at a time in upper-case hex, and "~" is escaped too, so the
  // kept set is narrower than the unreserved set of RFC 3986.
  EXPECT_EQ(form_urlencode("\xc3\xa9~/:?#[]@!$'()+,;%"), "%C3%A9%7E%2F%3A%3F%23%5B%5D%40%21%24%27%28%29%2B%2C%3B%25");
  // The explicit length keeps the embedded NUL; a plain literal would end the view at the first
  // zero byte.
  EXPECT_EQ(form_urlencode(std::string_view("a\0b\x7f", 4)), "a%00b%7F");
}

TEST(OpenQuery, SendsAllSevenParametersInOrderWithEmptyValuesForAbsentFields) {
  JoinRequest request;
  // A length of 22 keeps the two NUL separators inside the host text, and the expected query sends
  // each one as %00 rather than cutting the value short.
  request.client_host = std::string("play.example.net\0FML3\0", 22);
  request.entry_node_key = "default";
  request.korvu_online = -3;
  request.protocol_version = 765;
  // With the three optional fields unset, each parameter still appears with an empty value, and
  // the negative korvu_online is written with its sign.
  EXPECT_EQ(open_query(request),
            "player_name=&player_uuid=&client_addr=&client_host=play.example.net%00FML3%00"
            "&entry_node_key=default&korvu_online=-3&protocol_version=765");

  // Setting the optional fields changes only their values, not the parameter order; the non-ASCII
  // name and the bracketed IPv6 address are percent-encoded.
  request.player_name = "Ä b";
  request.player_uuid = "dbada1bb-c3b6-3839-a50d-543d675f92fa";
  request.client_addr = "[::1]:50000";
  EXPECT_EQ(open_query(request),
            "player_name=%C3%84+b&player_uuid=dbada1bb-c3b6-3839-a50d-543d675f92fa&client_addr=%5B%3A%3A1%5D%3A50000"
            "&client_host=play.example.net%00FML3%00&entry_node_key=default&korvu_online=-3&protocol_version=765");
}

TEST(ClosedQuery, WritesUnsignedDecimalCounts) {
  // The largest uint64_t, 18446744073709551615, is written in full, so the counts are not narrowed
  // or treated as signed; the cid value goes through the same form encoding as open's parameters.
  EXPECT_EQ(closed_query("a b", 0, 18446744073709551615u), "cid=a+b&send=0&recv=18446744073709551615");
}

TEST(WithQuery, AppendsToAnExistingQuery) {
  // Three separator cases: a URL with no query gets "?", an existing query gets "&", and a bare
  // trailing "?" counts as an empty query, so no "&" is added.
  EXPECT_EQ(with_query("http://h/v2/open", "a=1"), "http://h/v2/open?a=1");
  EXPECT_EQ(with_query("http://h/v2/open?k=v", "a=1"), "http://h/v2/open?k=v&a=1");
  EXPECT_EQ(with_query("http://h/v2/open?", "a=1"), "http://h/v2/open?a=1");
}

TEST(TrafficBody, IsOneCompactMemberWithSendBeforeRecv) {
  EXPECT_EQ(traffic_body("KRVU-7", 10, 18446744073709551615u),
            R"({"KRVU-7":{"send_bytes":10,"recv_bytes":18446744073709551615}})");
  EXPECT_EQ(traffic_body("a\"b\x01", 0, 0), R"({"a\"b\u0001":{"send_bytes":0,"recv_bytes":0}})");
}

TEST(StatusText, UsesTheStandardPhraseOrMarksTheCodeUnknown) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(204), "204 No Content");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // 299 lies in the success range but has no standard phrase, so the range alone does not choose a
  // phrase.
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  EXPECT_EQ(status_text(999), "999 <unknown status code>");
}

TEST(DecodeJoinOk, AcceptsObjectAndArrayFormsWithOptionalMembers) {
  // Unknown top-level members, here an array that holds an object, are skipped whole; both absent
  // optional members decode as empty.
  auto only_host = decode_join_ok_response(R"({"data":{"host_addr":"h:1"},"extra":[1,{"x":2}]})");
  ASSERT_TRUE(only_host) << only_host.error().full();
  EXPECT_EQ(only_host->data.host_addr, "h:1");
  EXPECT_FALSE(only_host->data.rewrite_host_addr);
  EXPECT_FALSE(only_host->data.connect_id);

  // An explicit null for an optional member decodes the same as leaving the member out.
  auto full = decode_join_ok_response(R"({"data":{"host_addr":"h:1","rewrite_host_addr":null,"connect_id":"c"}})");
  ASSERT_TRUE(full) << full.error().full();
  EXPECT_FALSE(full->data.rewrite_host_addr);
  EXPECT_EQ(full->data.connect_id, "c");

  // Array form at both levels: the outer array holds data, and the inner array holds host_addr,
  // rewrite_host_addr and connect_id in declaration order.
  auto array = decode_join_ok_response(R"([["h:1","r:2",null]])");
  ASSERT_TRUE(array) << array.error().full();
  EXPECT_EQ(array->data.host_addr, "h:1");
  EXPECT_EQ(array->data.rewrite_host_addr, "r:2");
  EXPECT_FALSE(array->data.connect_id);
}

TEST(DecodeResponses, DuplicatesOfIgnoredMembersAreAccepted) {
  // The duplicate check covers only listed members, so "x" inside data and "a" inside meta may
  // repeat.
  auto ok = decode_join_ok_response(R"({"data":{"host_addr":"h:1","x":1,"x":2},"meta":{"a":1,"a":2}})");
  EXPECT_TRUE(ok) << ok.error().full();
  // The same key in two different objects is no duplicate.
  auto nested = decode_join_ok_response(R"({"data":{"host_addr":"h:1"},"other":{"data":1}})");
  EXPECT_TRUE(nested) << nested.error().full();
}

// One rejected body: which decoder to run, the input, and a fragment that the full error text must
// contain.
struct BadBody {
  const char* kind;  // "ok", "deny", "traffic"
  const char* body;
  const char* message_part;
};

// Lets gtest name a failing parameter by its kind and body instead of dumping its raw bytes.
void PrintTo(const BadBody& c, std::ostream* os) { *os << c.kind << " " << c.body; }

class DecodeRejects : public ::testing::TestWithParam<BadBody> {};

// Any kind other than "ok" or "deny" runs the traffic decoder.
TEST_P(DecodeRejects, NamingTheProblem) {
  const BadBody& c = GetParam();
  std::string kind = c.kind;
  // Stays empty when the body decodes, so the assertion below fails for a body that is accepted.
  std::optional<korvu::Error> error;
  if (kind == "ok") {
    auto r = decode_join_ok_response(c.body);
    if (!r) error = r.error();
  } else if (kind == "deny") {
    auto r = decode_join_deny_response(c.body);
    if (!r) error = r.error();
  } else {
    auto r = decode_traffic_response(c.body);
    if (!r) error = r.error();
  }
  ASSERT_TRUE(error) << c.body;
  // Only a substring is matched, so the decoder may add other text around the fragment.
  EXPECT_NE(error->full().find(c.message_part), std::string::npos) << error->full();
}

// The table covers each decoder's missing, duplicate and wrongly typed fields, a null record, a
// short array (one member where three are declared, hence "invalid length 1"), a top-level string,
// an empty body, and text after a complete value; the last two fail in the JSON reader itself.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeRejects,
    ::testing::Values(BadBody{"ok", R"({})", "missing field `data`"},
                      BadBody{"ok", R"({"data":{}})", "missing field `host_addr`"},
                      BadBody{"ok", R"({"data":{"host_addr":"a","host_addr":"b"}})", "duplicate field `host_addr`"},
                      BadBody{"ok", R"({"data":{"host_addr":"a"},"data":{"host_addr":"b"}})", "duplicate field `data`"},
                      BadBody{"ok", R"({"data":{"host_addr":1}})", "field `host_addr`"},
                      BadBody{"ok", R"({"data":{"host_addr":"a","connect_id":7}})", "field `connect_id`"},
                      BadBody{"ok", R"({"data":null})", "expected struct JoinOkData"},
                      BadBody{"ok", R"([["h:1"]])", "invalid length 1"},
                      BadBody{"ok", R"("text")", "expected struct JoinOkResponse"},
                      BadBody{"ok", "", "parse error"},
                      BadBody{"ok", R"({"data":{"host_addr":"a"}} x)", "parse error"},
                      BadBody{"deny", R"({"data":{}})", "missing field `kick_reason`"},
                      BadBody{"deny", R"({"data":{"kick_reason":"a","kick_reason":"b"}})",
                              "duplicate field `kick_reason`"},
                      BadBody{"traffic", R"({"data":{}})", "missing field `connections_to_end`"},
                      BadBody{"traffic", R"({"data":{"connections_to_end":["a",1]}})", "field `connections_to_end`"},
                      BadBody{"traffic", R"({"data":{"connections_to_end":[],"connections_to_end":[]}})",
                              "duplicate field `connections_to_end`"}));

TEST(DecodeTraffic, KeepsOrderAndDuplicates) {
  // Order and the repeated "b" survive decoding; nothing is sorted or deduplicated.
  auto r = decode_traffic_response(R"({"data":{"connections_to_end":["b","a","b"]}})");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->data.connections_to_end, (std::vector<std::string>{"b", "a", "b"}));
  // Three nested arrays: the response record, the data record, and an empty connections_to_end
  // list.
  auto array = decode_traffic_response(R"([[[]]])");
  ASSERT_TRUE(array) << array.error().full();
  EXPECT_TRUE(array->data.connections_to_end.empty());
}

}  // namespace
}  // namespace vardel_korvu::api

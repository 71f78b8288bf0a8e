// The text exposition format of the registry and the responses of the
// metrics responder, as tables.
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "metrics/http_server.h"

namespace metrics {
namespace {

// Checks a registry and an HTTP responder through their text output, calling the functions
// directly with strings. Each rendering case fills a new Registry and compares the whole of
// Render's output, so order, spacing and line ends count. Refused registrations must throw, while
// a bad listen address comes back as an error value. The responder is followed from a request head
// to a Response, and separately from a Response to the bytes sent.
struct RenderCase {
  const char* name;
  std::function<void(Registry&)> fill;
  const char* want;
};

TEST(RegistryTest, RendersTheTextFormat) {
  const RenderCase cases[] = {
      {"empty registry", [](Registry&) {}, ""},
      {"counter without labels", [](Registry& r) { r.NewCounter("c_total", "Things counted.").Add(3); },
       "# HELP c_total Things counted.\n# TYPE c_total counter\nc_total 3\n"},
      {"one metric, two labelled series in registration order",
       [](Registry& r) {
         // Both calls name the same metric, so HELP and TYPE appear once and the help text of the
         // first registration stands.
         r.NewCounter("b_bytes_total", "Bytes.", {{"direction", "in"}}).Add(10);
         r.NewCounter("b_bytes_total", "ignored", {{"direction", "out"}}).Add(2);
       },
       "# HELP b_bytes_total Bytes.\n# TYPE b_bytes_total counter\n"
       "b_bytes_total{direction=\"in\"} 10\nb_bytes_total{direction=\"out\"} 2\n"},
      {"gauge goes down and below zero",
       [](Registry& r) {
         auto& g = r.NewGauge("g", "A gauge.");
         g.Add(2);
         g.Add(-5);
       },
       "# HELP g A gauge.\n# TYPE g gauge\ng -3\n"},
      {"gauge read from its source, and one without a source",
       [](Registry& r) {
         r.NewGaugeFunc("f", "Read.").SetSource([] { return 2.5; });
         // Without a source the gauge still renders, with the value 0.
         r.NewGaugeFunc("f0", "Unset.");
       },
       "# HELP f Read.\n# TYPE f gauge\nf 2.5\n# HELP f0 Unset.\n# TYPE f0 gauge\nf0 0\n"},
      {"special values",
       [](Registry& r) {
         // The differing k label makes these four separate series of one metric; with equal labels
         // the second registration would throw.
         r.NewGaugeFunc("v", "V.", {{"k", "nan"}}).SetSource([] { return std::nan(""); });
         r.NewGaugeFunc("v", "V.", {{"k", "inf"}}).SetSource([] { return std::numeric_limits<double>::infinity(); });
         r.NewGaugeFunc("v", "V.", {{"k", "-inf"}}).SetSource([] { return -std::numeric_limits<double>::infinity(); });
         r.NewGaugeFunc("v", "V.", {{"k", "big"}}).SetSource([] { return 1e21; });
       },
       "# HELP v V.\n# TYPE v gauge\nv{k=\"nan\"} NaN\nv{k=\"inf\"} +Inf\nv{k=\"-inf\"} -Inf\nv{k=\"big\"} 1e+21\n"},
      {"escaped help and label values",
       [](Registry& r) {
         // Help text escapes backslash and newline but leaves quotes alone, while label values
         // escape quotes as well. A label with an empty value is still written, as m="".
         r.NewGauge("e", "a\\b\nc \"q\"", {{"l", "x\"y\\z\nw"}, {"m", ""}}).Set(1);
       },
       "# HELP e a\\\\b\\nc \"q\"\n# TYPE e gauge\ne{l=\"x\\\"y\\\\z\\nw\",m=\"\"} 1\n"},
      {"histogram: cumulative buckets, +Inf, sum and count",
       [](Registry& r) {
         // Each bucket includes those below it: 0.05 and 0.1 give 2 at le 0.1, nothing new falls
         // under 1, the 2 raises le 2.5 to 3, and 100 shows up in +Inf alone, giving 4. The sum is
         // 0.05 + 0.1 + 2 + 100 = 102.15.
         auto& h = r.NewHistogram("h_seconds", "Latency.", {0.1, 1, 2.5});
         h.Observe(0.05);
         h.Observe(0.1);  // on a bound: counted in that bucket ("le")
         h.Observe(2);
         h.Observe(100);
       },
       "# HELP h_seconds Latency.\n# TYPE h_seconds histogram\n"
       "h_seconds_bucket{le=\"0.1\"} 2\nh_seconds_bucket{le=\"1\"} 2\nh_seconds_bucket{le=\"2.5\"} 3\n"
       "h_seconds_bucket{le=\"+Inf\"} 4\nh_seconds_sum 102.15\nh_seconds_count 4\n"},
      {"histogram with labels puts le last",
       [](Registry& r) {
         r.NewHistogram("hl", "H.", {1}, {{"op", "x"}}).Observe(0.5);
       },
       "# HELP hl H.\n# TYPE hl histogram\nhl_bucket{op=\"x\",le=\"1\"} 1\nhl_bucket{op=\"x\",le=\"+Inf\"} 1\n"
       "hl_sum{op=\"x\"} 0.5\nhl_count{op=\"x\"} 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    c.fill(r);
    EXPECT_EQ(r.Render(), c.want);
  }
}

TEST(RegistryTest, RefusesBadRegistrations) {
  const std::pair<const char*, std::function<void(Registry&)>> cases[] = {
      {"name with a dash", [](Registry& r) { r.NewCounter("a-b", "x"); }},
      {"name starting with a digit", [](Registry& r) { r.NewCounter("1a", "x"); }},
      {"empty name", [](Registry& r) { r.NewGauge("", "x"); }},
      {"label name with a colon",
       [](Registry& r) {
         r.NewGauge("g", "x", {{"a:b", "v"}});
       }},
      {"reserved label name",
       [](Registry& r) {
         // The two leading underscores are what gets this name refused.
         r.NewGauge("g", "x", {{"__name", "v"}});
       }},
      {"le on a histogram",
       [](Registry& r) {
         // A histogram writes le itself on its bucket lines, so a caller's own le would clash with
         // it.
         r.NewHistogram("h", "x", {1}, {{"le", "v"}});
       }},
      {"two types under one name",
       [](Registry& r) {
         // The label values differ, so the two calls are not the same series and the conflict lies
         // in the type alone.
         r.NewCounter("t", "x", {{"a", "1"}});
         r.NewGauge("t", "x", {{"a", "2"}});
       }},
      {"the same series twice",
       [](Registry& r) {
         r.NewCounter("s", "x", {{"a", "1"}});
         r.NewCounter("s", "x", {{"a", "1"}});
       }},
      {"bounds not ascending",
       [](Registry& r) {
         r.NewHistogram("h", "x", {2, 1});
       }},
      {"bound repeated",
       [](Registry& r) {
         // Bounds must rise strictly; equal neighbours are refused just like falling ones.
         r.NewHistogram("h", "x", {1, 1});
       }},
  };
  for (const auto& [name, fill] : cases) {
    SCOPED_TRACE(name);
    Registry r;
    // Exceptions derived from std::logic_error, such as std::invalid_argument, satisfy this too.
    EXPECT_THROW(fill(r), std::logic_error);
  }
}

TEST(ResponderTest, AnswersRequestHeads) {
  Endpoints e;
  e.metrics = [] { return std::string("m 1\n"); };
  bool healthy = true;
  // The flag is captured by reference, so the loop can switch health per case without building new
  // Endpoints.
  e.health = [&healthy] { return Health{healthy, healthy ? "ok" : "down"}; };
  struct Case {
    const char* head;
    bool healthy;
    int status;
    const char* body;
    bool omitBody;
  };
  // A malformed request line gives 400, a well-formed one with another method 405, and an unknown
  // path 404. Methods are case-sensitive: "get" is a valid token and gets 405, whereas "G(T" is no
  // token and gets 400. The query is cut off before the path is matched, but a trailing slash is
  // not. Bare newlines are accepted as line ends. HEAD keeps the body in the Response and sets
  // omitBody.
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", true, 200, "m 1\n", false},
      {"GET /metrics?name[]=x HTTP/1.0\n\n", true, 200, "m 1\n", false},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", true, 200, "m 1\n", true},
      {"GET /healthz HTTP/1.1\r\n\r\n", true, 200, "ok\n", false},
      {"GET /healthz HTTP/1.1\r\n\r\n", false, 503, "down\n", false},
      {"HEAD /healthz HTTP/1.1\r\n\r\n", false, 503, "down\n", true},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\n", true, 405, "only GET and HEAD\n", false},
      {"DELETE /healthz HTTP/1.1\r\n\r\n", true, 405, "only GET and HEAD\n", false},
      {"get /metrics HTTP/1.1\r\n\r\n", true, 405, "only GET and HEAD\n", false},
      {"GET / HTTP/1.1\r\n\r\n", true, 404, "not found; try /metrics or /healthz\n", false},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", true, 404, "not found; try /metrics or /healthz\n", false},
      {"GET /metrics\r\n\r\n", true, 400, "bad request line\n", false},
      {"GET  /metrics HTTP/1.1\r\n\r\n", true, 400, "bad request line\n", false},
      {"GET /metrics HTTP/2.0\r\n\r\n", true, 400, "bad request line\n", false},
      {"GET /metrics HTTP/1.1 x\r\n\r\n", true, 400, "bad request line\n", false},
      {"G(T /metrics HTTP/1.1\r\n\r\n", true, 400, "bad request line\n", false},
      {"\r\n\r\n", true, 400, "bad request line\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    healthy = c.healthy;
    Response r = Respond(c.head, e);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.omitBody, c.omitBody);
  }
}

TEST(ResponderTest, SerializesWithLengthAndClose) {
  // TextResponse appends a newline, so the 17 characters become a Content-Length of 18.
  Response r = TextResponse(405, "only GET and HEAD");
  r.headers.emplace_back("Allow", "GET, HEAD");
  EXPECT_EQ(Serialize(r),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
            "Allow: GET, HEAD\r\nConnection: close\r\n\r\nonly GET and HEAD\n");
  // The status is left at its default of 200. Content-Length still counts the 4 bytes of the body
  // that omitBody holds back, as a HEAD reply should announce what GET would send.
  Response head;
  head.contentType = std::string(kContentType);
  head.body = "m 1\n";
  head.omitBody = true;
  EXPECT_EQ(Serialize(head),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 4\r\n"
            "Connection: close\r\n\r\n");
}

TEST(ResponderTest, ParsesListenAddresses) {
  struct Case {
    const char* text;
    const char* want;  // endpoint text, or the error
  };
  const Case cases[] = {
      {"0.0.0.0:9100", "0.0.0.0:9100"},
      {"127.0.0.1:9100", "127.0.0.1:9100"},
      {"[::1]:9100", "[::1]:9100"},
      {"[::]:0", "[::]:0"},
      {":9100", "0.0.0.0:9100"},
      {"9100", "address 9100: missing port in address"},
      {"::1:9100", "address ::1:9100: too many colons in address"},
      {"127.0.0.1:", "invalid port \"\""},
      {"127.0.0.1:65536", "invalid port \"65536\""},
      {"127.0.0.1:+80", "invalid port \"+80\""},
      {"127.0.0.1:http", "invalid port \"http\""},
      {"localhost:9100", "host \"localhost\" is not an IP address"},
      {"300.1.1.1:9100", "host \"300.1.1.1\" is not an IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = ParseListenAddress(c.text);
    // Success and failure are both reduced to text, so one column can hold either outcome.
    EXPECT_EQ(ep ? EndpointText(*ep) : ep.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace metrics

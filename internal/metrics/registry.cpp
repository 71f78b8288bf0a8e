// Metric series and the text exposition format.
#include "metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace metrics {

namespace {

// Keeps named metric series and writes them out as text. A registration goes through the header's
// add, which holds the registry's mutex while family checks the names and finds or creates the
// family, then stores the metric and hangs a pointer to it on that family. Counters, gauges and
// histograms are updated through their own atomics without that mutex. Render takes it, walks
// families and series, and formats what each metric reads at that moment.
bool validName(std::string_view s, bool colon) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// An empty le means the sample has no such label. It is written last: no labels and le 0.5 give
// {le="0.5"}, while a sample with neither gets no braces at all.
void appendLabels(std::string& out, const Labels& labels, std::string_view le = {}) {
  if (labels.empty() && le.empty()) return;
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out.push_back(',');
    first = false;
    // The key goes out unescaped because family admits only letters, digits and underscores in it.
    out.append(k).append("=\"").append(EscapeLabelValue(v)).push_back('"');
  }
  if (!le.empty()) {
    if (!first) out.push_back(',');
    out.append("le=\"").append(le).push_back('"');
  }
  out.push_back('}');
}

void appendSample(std::string& out, std::string_view name, std::string_view suffix, const Labels& labels,
                  std::string_view value, std::string_view le = {}) {
  out.append(name).append(suffix);
  appendLabels(out, labels, le);
  out.push_back(' ');
  out.append(value).push_back('\n');
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision argument to_chars picks the shortest text that round-trips, whatever the
  // locale, so 0.1 stays 0.1. It writes no terminating zero, hence the string built from the
  // range.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

namespace {

// Backslash and line feed escaped, and the quotation mark too when quote.
std::string escapeText(std::string_view v, bool quote) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    // A single pass over the input keeps the backslashes added here from being escaped again.
    if (c == '\\')
      out += "\\\\";
    else if (c == '"' && quote)
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view v) { return escapeText(v, true); }

std::string EscapeHelp(std::string_view v) { return escapeText(v, false); }

void GaugeFunc::SetSource(std::function<double()> source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
}

// The source runs under mu_, so once SetSource returns the previous source is neither running nor
// called again. A source must not use this same gauge, nor register or render on its registry when
// called from Render, as those locks are already held.
double GaugeFunc::Value() const {
  std::lock_guard lock(mu_);
  return source_ ? source_() : 0;
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {
  // is_sorted lets equal neighbours pass, so adjacent_find rejects bounds such as {1, 1}. Infinity
  // is refused because the extra last bucket already stands for it.
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end() ||
      std::any_of(bounds_.begin(), bounds_.end(), [](double b) { return !std::isfinite(b); }))
    throw std::logic_error("histogram bounds must be finite and strictly ascending");
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

// Each value lands in one bucket only; Read does the accumulating. With bounds {1, 5}, 1 goes to
// bucket 0, 3 to bucket 1 and 9 to bucket 2.
void Histogram::Observe(double v) {
  // The first bucket whose bound is at least v ("le"); past the last, +Inf.
  size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Bucket cells 2, 3, 1 become cumulative 2, 5, 6 with count 6. The sum is loaded separately, so
// during updates it may not match the count exactly.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    s.count += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(s.count);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// Runs with mu_ held by add. The returned reference points into a vector, so it is good only until
// the next family is added.
Registry::Family& Registry::family(std::string_view name, std::string_view help, Type type, const Labels& labels) {
  if (!validName(name, true)) throw std::logic_error("bad metric name " + std::string(name));
  for (const auto& [k, v] : labels) {
    (void)v;
    // Histograms may not carry their own le, since Render adds that label to the bucket lines.
    if (!validName(k, false) || k.starts_with("__") || (type == Type::kHistogram && k == "le"))
      throw std::logic_error("bad label name " + k + " of metric " + std::string(name));
  }
  for (auto& f : families_) {
    if (f.name != name) continue;
    if (f.type != type) throw std::logic_error("metric " + std::string(name) + " registered with two types");
    for (const auto& s : f.series)
      if (s.labels == labels) throw std::logic_error("series of " + std::string(name) + " registered twice");
    return f;
  }
  families_.push_back(Family{std::string(name), std::string(help), type, {}});
  return families_.back();
}

Counter& Registry::NewCounter(std::string_view name, std::string_view help, Labels labels) {
  // The store is a deque, so adding metrics never moves earlier ones, and both the returned
  // reference and the pointer in the series stay valid.
  return add(counters_, name, help, Type::kCounter, std::move(labels));
}

Gauge& Registry::NewGauge(std::string_view name, std::string_view help, Labels labels) {
  return add(gauges_, name, help, Type::kGauge, std::move(labels));
}

GaugeFunc& Registry::NewGaugeFunc(std::string_view name, std::string_view help, Labels labels) {
  // Shares kGauge with plain gauges, so one family can hold both kinds; Render tells them apart by
  // the variant.
  return add(funcs_, name, help, Type::kGauge, std::move(labels));
}

Histogram& Registry::NewHistogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                                  Labels labels) {
  return add(histograms_, name, help, Type::kHistogram, std::move(labels), std::move(bounds));
}

std::string Registry::Render() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& f : families_) {
    const char* type = f.type == Type::kCounter ? "counter" : f.type == Type::kGauge ? "gauge" : "histogram";
    out.append("# HELP ").append(f.name).append(" ").append(EscapeHelp(f.help)).push_back('\n');
    out.append("# TYPE ").append(f.name).append(" ").append(type).push_back('\n');
    for (const auto& s : f.series) {
      if (auto* c = std::get_if<const Counter*>(&s.metric)) {
        // Integers are printed directly, as a trip through double would lose digits above 2^53.
        appendSample(out, f.name, "", s.labels, std::to_string((*c)->Value()));
      } else if (auto* g = std::get_if<const Gauge*>(&s.metric)) {
        appendSample(out, f.name, "", s.labels, std::to_string((*g)->Value()));
      } else if (auto* fn = std::get_if<const GaugeFunc*>(&s.metric)) {
        appendSample(out, f.name, "", s.labels, FormatValue((*fn)->Value()));
      } else if (auto* h = std::get_if<const Histogram*>(&s.metric)) {
        // One snapshot serves all lines of the series, so the +Inf bucket and _count agree.
        auto snap = (*h)->Read();
        const auto& bounds = (*h)->Bounds();
        for (size_t i = 0; i < bounds.size(); ++i)
          appendSample(out, f.name, "_bucket", s.labels, std::to_string(snap.cumulative[i]), FormatValue(bounds[i]));
        appendSample(out, f.name, "_bucket", s.labels, std::to_string(snap.count), "+Inf");
        appendSample(out, f.name, "_sum", s.labels, FormatValue(snap.sum));
        appendSample(out, f.name, "_count", s.labels, std::to_string(snap.count));
      }
    }
  }
  return out;
}

}  // namespace metrics

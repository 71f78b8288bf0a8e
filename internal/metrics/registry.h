// The metric series of one program and their text form: counters, gauges
// and histograms kept in relaxed atomics, so the data path counts without a
// lock or an allocation, and rendered on request in the Prometheus text
// exposition format, version 0.0.4 (# HELP, # TYPE, one line per sample).
//
// Concurrency: series are registered at start-up; after that any thread
// may update them at any time and Render may run beside the updates (each
// sample is read once, atomically; a histogram's buckets are summed into
// its count, so the two always agree).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace metrics {

// The media type of Render's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Label pairs of one series, in the order they are printed. Values are
// the program's own fixed texts, never a peer's.
using Labels = std::vector<std::pair<std::string, std::string>>;

// Only grows. Add is one relaxed atomic addition.
class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }
  // The cell itself, for a loop of a lower layer that adds to it directly.
  std::atomic<uint64_t>* Cell() { return &value_; }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t d) { value_.fetch_add(d, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// A gauge read from its source when rendered (a count another object
// keeps under its own lock). Without a source it reads 0.
class GaugeFunc {
 public:
  void SetSource(std::function<double()> source);
  double Value() const;

 private:
  mutable std::mutex mu_;
  std::function<double()> source_;
};

// Observations counted into buckets with fixed upper bounds (ascending),
// plus their sum. Observe is a search over the bounds and two relaxed
// atomic additions.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// The series of one program. Registering a name again with other labels
// adds a series to that metric (its help and type stay the first ones).
// Registration checks names and label names and throws std::logic_error
// on a bad one, or on a name registered before with another type: those
// are bugs of the program. The registry owns the series; references stay
// valid for its lifetime.
class Registry {
 public:
  Counter& NewCounter(std::string_view name, std::string_view help, Labels labels = {});
  Gauge& NewGauge(std::string_view name, std::string_view help, Labels labels = {});
  GaugeFunc& NewGaugeFunc(std::string_view name, std::string_view help, Labels labels = {});
  Histogram& NewHistogram(std::string_view name, std::string_view help, std::vector<double> bounds, Labels labels = {});

  // Every metric in registration order, in the text exposition format.
  std::string Render() const;

 private:
  enum class Type { kCounter, kGauge, kHistogram };
  struct Series {
    Labels labels;
    std::variant<const Counter*, const Gauge*, const GaugeFunc*, const Histogram*> metric;
  };
  struct Family {
    std::string name;
    std::string help;
    Type type;
    std::vector<Series> series;
  };
  Family& family(std::string_view name, std::string_view help, Type type, const Labels& labels);
  // A new metric in store, registered as a series of the family name.
  template <class M, class... Args>
  M& add(std::deque<M>& store, std::string_view name, std::string_view help, Type type, Labels labels,
         Args&&... args) {
    std::lock_guard lock(mu_);
    Family& f = family(name, help, type, labels);
    M& m = store.emplace_back(std::forward<Args>(args)...);
    f.series.push_back(Series{std::move(labels), &m});
    return m;
  }

  mutable std::mutex mu_;
  std::vector<Family> families_;
  std::deque<Counter> counters_;
  std::deque<Gauge> gauges_;
  std::deque<GaugeFunc> funcs_;
  std::deque<Histogram> histograms_;
};

// A sample value as the format writes it: "NaN", "+Inf", "-Inf", or the
// shortest decimal that reads back as v.
std::string FormatValue(double v);

// A label value with \, " and line feeds escaped.
std::string EscapeLabelValue(std::string_view v);

// Help text with \ and line feeds escaped.
std::string EscapeHelp(std::string_view v);

}  // namespace metrics

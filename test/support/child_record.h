// The results a run in a child process (sim::run_in_child) brings back to the test, as one
// typed record. A record type names its fields once:
//
//   struct Outcome {
//     Bytes trace;
//     std::vector<Exchange> exchanges;
//     std::uint64_t lost = 0;
//     template <typename Self, typename Visit>
//     static void fields(Self& self, Visit&& visit) { visit(self.trace, self.exchanges, self.lost); }
//   };
//
// and run_for_record() writes the body's record to bytes in the child and reads it back in
// the parent, field by field in that one order. Fields may be numbers, enums, other
// trivially copyable values, strings, vectors, optionals, pairs and records with fields of
// their own.
#ifndef VELMORA_TEST_CHILD_RECORD_H
#define VELMORA_TEST_CHILD_RECORD_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/carriers/host/child_run.h"

namespace support {

namespace record_detail {

struct Probe {
  template <typename... T>
  void operator()(T&...) {}
};

template <typename T, typename = void>
struct has_fields : std::false_type {};
template <typename T>
struct has_fields<T, std::void_t<decltype(T::fields(std::declval<T&>(), std::declval<Probe&>()))>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_pair : std::false_type {};
template <typename A, typename B>
struct is_pair<std::pair<A, B>> : std::true_type {};

class Writer {
 public:
  template <typename... T>
  void operator()(const T&... values) {
    (put(values), ...);
  }

  template <typename T>
  void put(const T& v) {
    if constexpr (has_fields<T>::value) {
      T::fields(v, *this);
    } else if constexpr (std::is_same_v<T, std::string>) {
      put<std::uint64_t>(v.size());
      bytes_.append(v);
    } else if constexpr (is_vector<T>::value) {
      put<std::uint64_t>(v.size());
      for (const auto& item : v) put(item);
    } else if constexpr (is_optional<T>::value) {
      put(v.has_value());
      if (v) put(*v);
    } else if constexpr (is_pair<T>::value) {
      put(v.first);
      put(v.second);
    } else {
      static_assert(std::is_trivially_copyable_v<T>, "a record field must be plain data or a known container");
      bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }

  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}

  template <typename... T>
  void operator()(T&... values) {
    (get(values), ...);
  }

  template <typename T>
  void get(T& v) {
    if constexpr (has_fields<T>::value) {
      T::fields(v, *this);
    } else if constexpr (std::is_same_v<T, std::string>) {
      const std::size_t n = size();
      need(n);
      v.assign(bytes_, pos_, n);
      pos_ += n;
    } else if constexpr (is_vector<T>::value) {
      const std::size_t n = size();
      need(n);  // every element takes at least one byte: a wrong length fails here, not in resize
      v.clear();
      v.resize(n);
      for (auto& item : v) get(item);
    } else if constexpr (is_optional<T>::value) {
      bool present = false;
      get(present);
      v.reset();
      if (present) {
        v.emplace();
        get(*v);
      }
    } else if constexpr (is_pair<T>::value) {
      get(v.first);
      get(v.second);
    } else {
      static_assert(std::is_trivially_copyable_v<T>, "a record field must be plain data or a known container");
      need(sizeof v);
      std::memcpy(&v, bytes_.data() + pos_, sizeof v);
      pos_ += sizeof v;
    }
  }

  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  std::size_t size() {
    std::uint64_t n = 0;
    get(n);
    return static_cast<std::size_t>(n);
  }
  void need(std::size_t n) const {
    if (n > bytes_.size() - pos_) throw std::runtime_error("the run's record is shorter than its fields");
  }

  const std::string& bytes_;
  std::size_t pos_ = 0;
};

}  // namespace record_detail

template <typename Record>
std::string encode_record(const Record& record) {
  record_detail::Writer w;
  w.put(record);
  return w.take();
}

// Throws std::runtime_error if the bytes do not hold exactly one record.
template <typename Record>
Record decode_record(const std::string& bytes) {
  record_detail::Reader r(bytes);
  Record record{};
  r.get(record);
  if (!r.at_end()) throw std::runtime_error("the run's record is longer than its fields");
  return record;
}

// A record that says only what went wrong in the child: its `error` field set, the rest as
// default-made.
template <typename Record>
Record failed_record(std::string why) {
  Record record{};
  record.error = std::move(why);
  return record;
}

// Runs `body` in a fresh child process and returns the record it made there, or nullopt if
// the child did not finish normally (`failure`, if given, then says why).
template <typename Record>
std::optional<Record> run_for_record(const std::function<Record()>& body, std::string* failure = nullptr) {
  const std::optional<std::string> bytes = sim::run_in_child([&body] { return encode_record(body()); }, failure);
  if (!bytes) return std::nullopt;
  return decode_record<Record>(*bytes);
}

}  // namespace support

#endif

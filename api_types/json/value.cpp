/*
 * Reads JSON text into a Value tree, writes such a tree back out, and gives objects their lookup
 * and update by key. The reader picks the kind from the next character and calls itself for array
 * items and member values, handing the first error straight up. Objects are plain vectors, so
 * unique keys are the work of this code: set() searches before it appends, and a large object read
 * without searching is merged before it is returned.
 */
#include "api_types/json/value.h"

#include <algorithm>
#include <numeric>

namespace vm::json {
namespace {

// Objects up to this size look a repeated key up member by member; a larger one is read
// with repeats left in and merged once at its end, so that reading stays O(n log n) however
// many keys an object holds (and whatever they are: no hash to flood).
constexpr std::size_t kSearchedMembers = 16;

// A key given twice keeps its first place and its last value, as set() does.
void merge_repeated_keys(Value::Object& members) {
  // Indices are sorted rather than members, so the original positions survive; the stable sort
  // leaves the indices of equal keys ascending, first occurrence first and last occurrence last.
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
  std::vector<bool> dropped(members.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && members[order[j]].key == members[order[i]].key) ++j;
    if (j - i > 1) {
      // With keys a, b, a and values 1, 2, 3 the order is 0, 2, 1: member 0 takes the value 3,
      // index 2 is dropped, and a:3, b:2 remain.
      members[order[i]].value = std::move(members[order[j - 1]].value);
      for (std::size_t k = i + 1; k < j; ++k) dropped[order[k]] = true;
      any = true;
    }
    i = j;
  }
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (!dropped[i]) {
      // kept never passes i, so survivors slide left over slots already dealt with; the test
      // avoids moving a member onto itself.
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
  members.resize(kept);
}

}  // namespace

Value Value::object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value v{Object{}};
  for (const auto& [key, value] : members) v.set(key, value);
  return v;
}

// A plain scan; the pointer goes into the object's own vector, so adding a member may leave it
// dangling.
const Value* Value::find(std::string_view key) const {
  const auto* obj = std::get_if<Object>(&data_);
  if (obj == nullptr) return nullptr;
  for (const auto& m : *obj)
    if (m.key == key) return &m.value;
  return nullptr;
}

void Value::set(std::string_view key, Value v) {
  // For a kind other than null or object, std::get below throws std::bad_variant_access.
  if (is_null()) data_ = Object{};
  auto& obj = std::get<Object>(data_);
  for (auto& m : obj) {
    if (m.key == key) {
      m.value = std::move(v);
      return;
    }
  }
  obj.push_back(Member{std::string(key), std::move(v)});
}

Result<Value> Codec<Value>::read(Reader& r) {
  int c = r.skip_ws();
  switch (c) {
    case -1:
      return std::unexpected(r.peek_error(std::string(kEofWhileParsingValue)));
    case 'n':
    case 't':
    case 'f': {
      r.eat();
      if (auto s = r.parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"); !s)
        return std::unexpected(std::move(s.error()));
      if (c == 'n') return Value();
      return Value(c == 't');
    }
    case '"': {
      r.eat();
      auto s = r.parse_str();
      if (!s) return std::unexpected(std::move(s.error()));
      return Value(*s);
    }
    case '[': {
      if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
      r.eat();
      Value::Array items;
      bool first = true;
      while (true) {
        auto more = r.next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto item = read(r);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      r.leave();
      if (auto s = r.end_seq(); !s) return std::unexpected(std::move(s.error()));
      return Value(std::move(items));
    }
    case '{': {
      if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
      r.eat();
      Value obj{Value::Object{}};
      // This reference stays good across the set() calls below, because obj already holds an
      // object and set() replaces data_ only when it is null.
      auto& members = obj.as_object();
      bool first = true;
      while (true) {
        auto key = r.next_key(first);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        std::string name(**key);
        if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
        auto item = read(r);
        if (!item) return item;
        // From the 17th member on, keys are appended unsearched. If 16 distinct keys are followed
        // by a repeat of the first, the repeat becomes member 17 and the size test after the loop
        // triggers the merge; at 16 or fewer, all keys went through set().
        if (members.size() < kSearchedMembers)
          obj.set(name, std::move(*item));
        else
          members.push_back(Member{std::move(name), std::move(*item)});
      }
      if (members.size() > kSearchedMembers) merge_repeated_keys(members);
      r.leave();
      if (auto s = r.end_map(); !s) return std::unexpected(std::move(s.error()));
      return obj;
    }
    default: {
      if (c != '-' && (c < '0' || c > '9')) return std::unexpected(r.peek_error("expected value"));
      // The minus is consumed here and passed on as a flag; a digit stays unread for parse_number.
      if (c == '-') r.eat();
      auto n = r.parse_number(c != '-');
      if (!n) return std::unexpected(std::move(n.error()));
      return Value(*n);
    }
  }
}

void Codec<Value>::write(Writer& w, const Value& v) {
  if (v.is_null()) {
    w.null_value();
  } else if (v.is_bool()) {
    w.bool_value(v.as_bool());
  } else if (v.is_number()) {
    const Number& n = v.as_number();
    // Each kind is written from its own field, so integers keep all 64 bits instead of passing
    // through a double.
    switch (n.kind) {
      case Number::Kind::PosInt:
        w.uint_value(n.u);
        break;
      case Number::Kind::NegInt:
        w.int_value(n.i);
        break;
      case Number::Kind::Float:
        w.double_value(n.f);
        break;
    }
  } else if (v.is_string()) {
    w.string_value(v.as_string());
  } else if (v.is_array()) {
    w.begin_array();
    for (const auto& item : v.as_array()) write(w, item);
    w.end_array();
  } else {
    w.begin_object();
    for (const auto& m : v.as_object()) {
      w.key(m.key);
      write(w, m.value);
    }
    w.end_object();
  }
}

}  // namespace vm::json

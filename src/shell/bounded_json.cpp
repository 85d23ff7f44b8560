#include "shell/bounded_json.h"

#include <utility>
#include <vector>

namespace shell {

namespace {

using Json = nlohmann::ordered_json;

// Builds the value from the parser's events and stops the parser at the
// first object or array that would pass the limit, so a deep text is refused
// before anything of it is kept.
class DepthLimitedBuilder {
 public:
  explicit DepthLimitedBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(Json(value)); }
  bool string(Json::string_t& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& name) {
    member_ = &(*open_.back())[name];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }
  Json take() { return std::move(root_); }

 private:
  bool put(Json value) {
    add(std::move(value));
    return true;
  }

  Json* add(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool open(Json empty) {
    if (open_.size() >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(add(std::move(empty)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  const std::size_t max_depth_;
  Json root_;
  // The objects and arrays still open, innermost last. A parent gains no
  // member while a child is open, so these stay valid.
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  bool too_deep_ = false;
  std::string error_;
};

}  // namespace

BoundedJson parse_json_within_depth(std::string_view text, std::size_t max_depth) {
  DepthLimitedBuilder builder(max_depth);
  const bool parsed = Json::sax_parse(text, &builder);
  if (builder.too_deep()) {
    return {BoundedJson::Outcome::too_deep, nullptr, "nested deeper than " + std::to_string(max_depth) + " levels"};
  }
  if (!parsed) return {BoundedJson::Outcome::malformed, nullptr, builder.error()};
  return {BoundedJson::Outcome::parsed, builder.take(), {}};
}

}  // namespace shell

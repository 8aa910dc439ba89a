#include "api/import.hpp"

#include <malloc.h>

#include <optional>

#include <fmt/format.h>

#include "api/response.hpp"
#include "utils/utils.hpp"

namespace zm::api {

namespace {
// A request body from which size on its parse's freed memory is given back to the system.
constexpr size_t kTrimAfterBodyBytes = 256u << 10;
}  // namespace

// ---- request --------------------------------------------------------------------------------

Result<> FromJson(ObjectReader& r, ImportItem& i) {
  if (auto e = r.Get("type", i.Type); !e) return e;
  return r.Get("data", i.Data);
}

Result<> FromJson(ObjectReader& r, ImportRequest& q) {
  if (auto e = r.Get("name", q.Name); !e) return e;
  if (auto e = r.Get("items", q.Items); !e) return e;
  return r.Get("tag", q.Tag);
}

namespace {

// The reading of an import request as events, with the outcome of DecodeJson<ImportRequest> (the
// same request, or the same error), without building the body's tree: a large import's body
// holds tens of thousands of items. Like the tree it follows: keys match without regard to case;
// a key given twice exactly keeps its last value at its first place; every member whose key
// matches is read in that order (the last wins, a null one is skipped, a wrong type is the error);
// other members are ignored whatever they hold.
class ImportRequestReader final : public RequestSax {
 public:
  Result<ImportRequest> Take() {
    if (topError_) return Fail(4110, *topError_);
    ImportRequest q;
    if (auto e = Resolve("name", q.Name); !e) return Fail(e.error());
    for (auto& sl : slots_) {
      if (sl.field != kItems || sl.v.null) continue;
      if (!sl.v.isArray) return Fail(4110, TypeErrorText(sl.v.kind, "", "items", "array"));
      if (sl.itemsError) return Fail(4110, *sl.itemsError);
      q.Items = std::move(sl.items);
    }
    if (auto e = Resolve("tag", q.Tag); !e) return Fail(e.error());
    return q;
  }

  bool null() override { return Scalar(Value::Null()); }
  bool boolean(bool) override { return Scalar(Value::Of("boolean")); }
  bool number_integer(number_integer_t v) override { return Scalar(Value::Of(Kind(Json(v)))); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(Value::Of(Kind(Json(v)))); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(Value::Of(Kind(Json(v)))); }
  bool string(string_t& v) override { return Scalar(Value::String(std::move(v))); }
  bool binary(binary_t&) override { return Scalar(Value::Of("binary")); }

  bool start_object(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    if (at_ == At::Top) return at_ = At::TopObject, true;
    if (at_ == At::Items) {
      item_.clear();
      return at_ = At::Item, true;
    }
    Scalar(Value::Of("object"));
    skip_ = 1;
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    if (at_ == At::TopValue && slots_[slot_].field == kItems) {
      auto& sl = slots_[slot_];
      sl.v = Value::Of("array");
      sl.v.isArray = true;
      sl.items.clear();
      sl.itemsError.reset();
      return at_ = At::Items, true;
    }
    Scalar(Value::Of("array"));
    skip_ = 1;
    return true;
  }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    auto& slots = at_ == At::TopObject ? slots_ : item_;
    const int field = FieldOf(k, at_ == At::TopObject);
    size_t i = 0;
    while (i < slots.size() && slots[i].key != k) i++;
    if (i == slots.size()) slots.push_back(Slot{std::move(k), field, {}, {}, {}});
    (at_ == At::TopObject ? slot_ : itemSlot_) = i;
    at_ = at_ == At::TopObject ? At::TopValue : At::ItemValue;
    return true;
  }
  bool end_object() override {
    if (skip_ > 0) return Close();
    if (at_ == At::Item) {
      auto& sl = slots_[slot_];
      ImportItem it;
      auto e = ResolveIn(item_, "type", "items", it.Type);
      if (e) e = ResolveIn(item_, "data", "items", it.Data);
      if (!e && !sl.itemsError) sl.itemsError = e.error().Message;
      if (e && !sl.itemsError) sl.items.push_back(std::move(it));
      return at_ = At::Items, true;
    }
    return at_ = At::Done, true;  // the request's object
  }
  bool end_array() override {
    if (skip_ > 0) return Close();
    return at_ = At::TopObject, true;  // an items list
  }

 private:
  enum class At { Top, TopObject, TopValue, Items, Item, ItemValue, Done };
  enum Field { kOther, kName, kItems, kTag, kType, kData };
  // A member's value as far as it is needed: null, a string, or the words of its kind for a type
  // error ("number 5", "array", ...).
  struct Value {
    bool null = false;
    bool isString = false;
    bool isArray = false;
    std::string kind;
    std::string text;
    static Value Of(std::string kind) {
      Value v;
      v.kind = std::move(kind);
      return v;
    }
    static Value Null() {
      Value v;
      v.null = true;
      return v;
    }
    static Value String(std::string s) {
      Value v = Of("string");
      v.isString = true;
      v.text = std::move(s);
      return v;
    }
  };
  struct Slot {
    std::string key;
    int field = kOther;
    Value v;
    std::vector<ImportItem> items;           // an items list's items, up to its first error
    std::optional<std::string> itemsError;  // the first item that cannot be read
  };

  static std::string Kind(const Json& v) { return v.is_number() ? "number " + v.dump() : v.type_name(); }
  static std::string TypeErrorText(std::string_view got, std::string_view record, std::string_view key,
                                   std::string_view want) {
    return fmt::format("json: cannot unmarshal {} into field {}{}{} of type {}", got, record,
                       record.empty() ? "" : ".", key, want);
  }
  static int FieldOf(std::string_view k, bool top) {
    if (top) {
      if (ObjectReader::EqualFold(k, "name")) return kName;
      if (ObjectReader::EqualFold(k, "items")) return kItems;
      if (ObjectReader::EqualFold(k, "tag")) return kTag;
    } else {
      if (ObjectReader::EqualFold(k, "type")) return kType;
      if (ObjectReader::EqualFold(k, "data")) return kData;
    }
    return kOther;
  }
  // Reads the string members of these slots whose key matches, in order (see the class).
  static Result<> ResolveIn(const std::vector<Slot>& slots, std::string_view key, std::string_view record,
                            std::string& out) {
    for (const auto& sl : slots) {
      if (!ObjectReader::EqualFold(sl.key, key) || sl.v.null) continue;
      if (!sl.v.isString) return Fail(4110, TypeErrorText(sl.v.kind, record, key, "string"));
      out = sl.v.text;
    }
    return {};
  }
  Result<> Resolve(std::string_view key, std::string& out) const { return ResolveIn(slots_, key, "", out); }

  // A value at the current place: a scalar, or a container that is not read (its kind only).
  bool Scalar(Value v) {
    if (skip_ > 0) return true;
    switch (at_) {
      case At::Top:
        // Null reads as an empty request; anything else but an object is refused.
        if (!v.null)
          topError_ = std::string("json: cannot unmarshal ") + (v.kind.starts_with("number") ? "number" : v.kind) +
                      " into a request record";
        at_ = At::Done;
        break;
      case At::TopValue:
        slots_[slot_].v = std::move(v);
        slots_[slot_].items.clear();
        at_ = At::TopObject;
        break;
      case At::ItemValue:
        item_[itemSlot_].v = std::move(v);
        at_ = At::Item;
        break;
      case At::Items: {
        // An item that is not an object; a null one is an empty item.
        auto& sl = slots_[slot_];
        if (v.null) {
          if (!sl.itemsError) sl.items.emplace_back();
        } else if (!sl.itemsError) {
          sl.itemsError = TypeErrorText(v.kind, "", "items", "object");
        }
        break;
      }
      default:
        break;
    }
    return true;
  }
  bool Close() {
    --skip_;
    return true;
  }

  At at_ = At::Top;
  size_t skip_ = 0;  // depth inside a container that is not read
  std::vector<Slot> slots_;
  size_t slot_ = 0;
  std::vector<Slot> item_;  // the members of the item being read
  size_t itemSlot_ = 0;
  std::optional<std::string> topError_;
};

}  // namespace

Result<ImportRequest> DecodeImportRequest(std::string_view body) {
  ImportRequestReader reader;
  if (auto r = SaxParseFirst(body, reader); !r) return Fail(r.error());
  return reader.Take();
}

bool IsBase64(std::string_view s) { return utils::IsStdBase64(s); }

void ValidateImportItem(const ImportItem& i, ValidationErrors& v) {
  v.Check("type", Required(i.Type));
  if (!v.Has("type") && i.Type != "file" && i.Type != "inline" && i.Type != "suspect")
    v.Add("type", "must be a valid value");
  if (i.Type == "inline") {
    v.Check("data", Required(i.Data));
    if (!v.Has("data") && !IsBase64(i.Data)) v.Add("data", "must be encoded in Base64");
  } else if (i.Type == "file") {
    v.Check("data", Required(i.Data));
    v.Check("data", Length(i.Data, 3, 256));
    // A path cut at a NUL would open another file than the one named, and leave the named one in
    // place with numbers the servers no longer hold.
    if (!v.Has("data")) v.Check("data", MatchRule(i.Data.find('\0') == std::string::npos));
  } else if (i.Type == "suspect") {
    if (!i.Data.empty()) v.Add("data", "must be blank");
  }
}

Result<> ImportRequest::Validate() const {
  ValidationErrors v;
  v.Check("name", ValidateWallet(Name));
  v.Check("items", RequiredList(Items.size()));
  v.Each("items", Items, [](const ImportItem& i, ValidationErrors& e) { ValidateImportItem(i, e); });
  v.Check("tag", ValidateTag(Tag));
  return v.ToResult();
}

// ---- the handler ----------------------------------------------------------------------------

void ImportReq(const Request& r, Reply& w) {
  const Context& ctx = r.ctx;
  auto req = DecodeImportRequest(r.body);
  // The reading of a large request leaves its freed memory in this thread's heap, where the task's
  // own thread never takes it: it goes back to the system before the import starts.
  if (r.body.size() >= kTrimAfterBodyBytes) ::malloc_trim(0);
  if (!req) {
    logger::L(ctx).Debugf("err={}", req.error().Message);
    return ErrorResponse(ctx, w, perror::New(4110, "Failed to parse Input JSON"));
  }
  if (auto v = req->Validate(); !v) return ErrorResponse(ctx, w, v.error());
  auto task = tasks::CreateTask(ctx);
  if (!task) return ErrorResponse(ctx, w, task.error());
  req->Tag = utils::FixTag(req->Tag);
  auto call = std::make_shared<importer::ImportCall>();
  call->ProgressChannel = (*task)->ProgressChannel;
  call->Args = std::move(*req);
  call->Task = *task;
  (*task)->Run(ctx, std::static_pointer_cast<tasks::Runnable>(call));
  SuccessResponseJson(ctx, w, (*task)->ToJson());
}

}  // namespace zm::api

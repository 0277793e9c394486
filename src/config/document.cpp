/*
 * Reads a configuration from JSON text and writes one back as JSON. Reading has two stages: the
 * parser's events build a tree of Nodes that carry byte offsets, then DocumentReader walks the
 * tree, looks setting names up through the Vocabulary and fills a Configuration. The iterator's
 * count of bytes taken is shared with the tree builder, which derives from it where each value
 * starts. The first error ends the reading: its offset becomes a line and column in a
 * DocumentError, so the caller gets a whole configuration or none.
 */
#include "config/document.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace qlx::config {

namespace {

// A parsed JSON value with the byte offset where it begins.
struct Node {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  bool fitsUnsigned32 = false;  // a number written as an integer from 0 to 4294967295
  // Stays 0 unless fitsUnsigned32 is set, so the flag has to be tested first: a 0 here may stand
  // for -1 or 1.5.
  uint32_t number = 0;
  std::string text;
  std::vector<Node> items;
  // In document order. TreeBuilder refuses a repeated name, so the first match in Find is the only
  // one.
  std::vector<std::pair<std::string, Node>> members;
  size_t offset = 0;

  const Node* Find(const std::string& name) const {
    for (const auto& member : members) {
      if (member.first == name) return &member.second;
    }
    return nullptr;
  }
  // The article is part of the text because Expect puts it straight into a sentence.
  const char* KindName() const {
    switch (kind) {
      case kNull: return "null";
      case kBool: return "a boolean";
      case kNumber: return "a number";
      case kString: return "a string";
      case kArray: return "an array";
      case kObject: return "an object";
    }
    return "a value";
  }
};

// Counts the bytes the parser has taken, so that each value can be given the offset it starts at.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // `taken` may be null, as for the end iterator, which counts nothing. Copies share the counter,
  // so advancing two copies over the same byte counts it twice.
  CountingIterator(const char* at, size_t* taken) : at_(at), taken_(taken) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    if (taken_ != nullptr) ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Position alone decides: the end iterator has no counter and must still equal one that has
  // counted its way there.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_ = nullptr;
  size_t* taken_ = nullptr;
};

// Documents hold five levels; a deeper one is no document, and is refused before it costs.
constexpr size_t kMaxDepth = 64;

// Builds the Node tree from the parser's events, refusing what JSON allows but a document may not
// hold: a member named twice, a NUL character.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Both references must outlive the builder. `taken` goes on changing during the parse and is
  // read afresh at each event.
  TreeBuilder(const std::string& text, const size_t& taken) : text_(text), taken_(taken) {}

  bool null() override { return Scalar(Node::kNull); }
  bool boolean(bool value) override {
    Node* node = Add(Node::kBool);
    if (node != nullptr) node->boolean = value;
    return node != nullptr;
  }
  // The parser sends this event for integers written with a minus sign, so fitsUnsigned32 stays
  // false for them.
  bool number_integer(number_integer_t) override { return Scalar(Node::kNumber); }
  bool number_unsigned(number_unsigned_t value) override {
    Node* node = Add(Node::kNumber);
    if (node == nullptr) return false;
    // 4294967296 is still accepted as a number, only without the flag; DocumentReader then refuses
    // it with a message that names the place it was meant for.
    if (value <= 0xFFFFFFFFull) {
      node->fitsUnsigned32 = true;
      node->number = static_cast<uint32_t>(value);
    }
    return true;
  }
  // 1.0 and 1e3 arrive here, as do integers too large for 64 bits, and none of them counts as
  // written as an integer.
  bool number_float(number_float_t, const string_t&) override { return Scalar(Node::kNumber); }
  bool string(string_t& value) override {
    const size_t at = Start();
    if (!Whole(value, at)) return false;
    Node* node = Add(Node::kString, at);
    if (node != nullptr) node->text = std::move(value);
    return node != nullptr;
  }
  // JSON text has no binary values; the override is there because the interface demands it.
  bool binary(binary_t&) override { return Scalar(Node::kNull); }
  bool start_object(std::size_t) override { return Open(Node::kObject); }
  bool key(string_t& name) override {
    const size_t at = Start();
    if (!Whole(name, at)) return false;
    // The last set belongs to the innermost open object, since arrays add none. insert copies the
    // name, which leaves it whole for the message and for the move below.
    if (!keys_.back().insert(name).second) return Refuse(at, "\"" + name + "\" is named twice in one object");
    // Waits here for the next value event, in which Add makes it the member's name.
    pendingKey_ = std::move(name);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Node::kArray); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." names
    // a position of its own; the message after it is kept.
    std::string message = error.what();
    const size_t colon = message.find(": ");
    if (colon != std::string::npos) message.erase(0, colon + 2);
    // Its quote of the bytes last read may stop inside a character, or hold the broken bytes
    // themselves: those become U+FFFD, so that the message is text wherever it goes.
    message = Utf16ToUtf8(Utf8ToUtf16(message));
    // The parser counts positions from 1 and offsets here start at 0, so position 5 becomes offset
    // 4. The test keeps 0 from wrapping.
    return Refuse(position == 0 ? 0 : position - 1, "not JSON: " + message);
  }

  bool failed = false;
  size_t failedAt = 0;
  std::string failure;
  Node root;

 private:
  // Where the value the parser has just read begins: past the white space and separators that
  // follow the previous event.
  size_t Start() {
    // In {"a": 12} the key leaves lastEvent_ at 4, just past its closing quote. The number's event
    // then skips the colon and the blank and finds its start at 6.
    size_t at = std::min(lastEvent_, text_.size());
    while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r' ||
                                 text_[at] == ',' || text_[at] == ':')) {
      ++at;
    }
    // An event that left this out would give the next value the offset of this one.
    lastEvent_ = taken_;
    return at;
  }
  bool Whole(const std::string& text, size_t at) {
    if (text.find('\0') != std::string::npos) return Refuse(at, "a string holds a NUL character (\\u0000)");
    return true;
  }
  bool Refuse(size_t at, std::string message) {
    // The first refusal is kept, with its position. The false returned here makes the parser stop.
    if (!failed) {
      failed = true;
      failedAt = at;
      failure = std::move(message);
    }
    return false;
  }
  bool Scalar(Node::Kind kind) { return Add(kind) != nullptr; }
  // The returned pointer stays good while its node is open: a vector grows only when a sibling is
  // added, and by then the earlier siblings are closed and off the stack.
  Node* Add(Node::Kind kind, size_t at = SIZE_MAX) {
    // A caller that needed the offset sooner passes it in. Calling Start a second time for the
    // same value would begin the search behind it, because lastEvent_ has already moved.
    if (at == SIZE_MAX) at = Start();
    Node* node;
    if (stack_.empty()) {
      node = &root;
    } else if (stack_.back()->kind == Node::kObject) {
      stack_.back()->members.emplace_back(std::move(pendingKey_), Node());
      node = &stack_.back()->members.back().second;
    } else {
      stack_.back()->items.emplace_back();
      node = &stack_.back()->items.back();
    }
    node->kind = kind;
    node->offset = at;
    return node;
  }
  bool Open(Node::Kind kind) {
    // Checked before a node is made: 64 containers may be open at once, and the 65th is refused.
    if (stack_.size() >= kMaxDepth) {
      Start();
      // The opening bracket is the last byte taken, so its offset is one less than the count.
      return Refuse(taken_ == 0 ? 0 : taken_ - 1, "the document is nested too deeply");
    }
    Node* node = Add(kind);
    stack_.push_back(node);
    if (kind == Node::kObject) keys_.emplace_back();
    return true;
  }
  bool Close() {
    // Only objects own a set in keys_. Popping one for an array would drop the names of the object
    // around it.
    if (stack_.back()->kind == Node::kObject) keys_.pop_back();
    stack_.pop_back();
    // Start does not skip a closing bracket, so without this the value after a container would be
    // placed on that bracket.
    lastEvent_ = taken_;
    return true;
  }

  const std::string& text_;
  const size_t& taken_;
  // The count of bytes taken at the latest event. After a number it may include the one character
  // the parser had to read to see that the number ended.
  size_t lastEvent_ = 0;
  // The containers still open, outermost first; the last one receives the next value.
  std::vector<Node*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::string pendingKey_;
};

bool IsDigitText(std::string_view text) {
  // Empty text has to be refused by itself, because all_of is true for no characters.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class DocumentReader {
 public:
  // The text and the vocabulary are held by reference and must live until Read returns; the source
  // name is owned.
  DocumentReader(const std::string& text, std::string source, const Vocabulary& vocabulary)
      : text_(text), source_(source == "-" ? "standard input" : std::move(source)), vocabulary_(vocabulary) {}

  Configuration Read() {
    size_t taken = 0;
    TreeBuilder builder(text_, taken);
    const char* begin = text_.data();
    // Only the begin iterator gets the counter, so `taken` follows what the parser consumes.
    const bool parsed = nlohmann::json::sax_parse(CountingIterator(begin, &taken),
                                                  CountingIterator(begin + text_.size(), nullptr), &builder);
    if (!parsed || builder.failed) FailAt(builder.failedAt, builder.failure);
    const Node& root = builder.root;
    Expect(root, Node::kObject, "the document");
    Configuration configuration;
    const Node* ports = nullptr;
    // "format" and "version" are checked where they occur but are not required; "ports" is.
    for (const auto& [name, value] : root.members) {
      if (name == "format") {
        if (value.kind != Node::kString || value.text != kFormatName) {
          Fail(value, std::string("\"format\" must be \"") + kFormatName + "\"");
        }
      } else if (name == "version") {
        // The flag is false for everything but a plain integer, so a version in quotes or written
        // with a decimal point is refused here too.
        if (!value.fitsUnsigned32 || value.number != kFormatVersion) {
          Fail(value, "this tool reads version " + std::to_string(kFormatVersion) + " of the format");
        }
      } else if (name == "ports") {
        Expect(value, Node::kObject, "\"ports\"");
        ports = &value;
      } else {
        Fail(value, "unknown member \"" + name + "\" (the document holds \"format\", \"version\" and \"ports\")");
      }
    }
    if (ports == nullptr) Fail(root, "the document has no \"ports\" object");
    configuration.ports.reserve(ports->members.size());
    for (const auto& [name, value] : ports->members) configuration.ports.push_back(Port(name, value));
    // Drops the document's order for the one by name that Configuration promises.
    configuration.Sort();
    return configuration;
  }

 private:
  [[noreturn]] void FailAt(size_t offset, const std::string& message) const {
    size_t line = 0;
    size_t column = 0;
    // Nodes store only a byte offset; the text is scanned for line and column just once, when an
    // error is certain.
    LineAndColumn(text_, offset, line, column);
    throw DocumentError(source_ + ":" + std::to_string(line) + ":" + std::to_string(column), message);
  }
  [[noreturn]] void Fail(const Node& at, const std::string& message) const { FailAt(at.offset, message); }

  void Expect(const Node& node, Node::Kind kind, const std::string& what) const {
    if (node.kind == kind) return;
    const char* wanted = kind == Node::kObject ? "an object" : kind == Node::kString ? "a string" : "a value";
    Fail(node, what + " must be " + wanted + ", not " + node.KindName());
  }

  PortConfiguration Port(const std::string& name, const Node& node) const {
    if (name.empty()) Fail(node, "a port name is empty");
    Expect(node, Node::kObject, "port " + name);
    PortConfiguration port;
    port.name = name;
    for (const auto& [member, value] : node.members) {
      // Both members are optional. A port given as {} is still a named port, so MakePlan adds it
      // when it is missing and prune leaves it in place.
      if (member == "settings") {
        Expect(value, Node::kObject, "the settings of port " + name);
        for (const auto& [setting, v] : value.members) Setting(port, setting, v);
      } else if (member == "custom") {
        Expect(value, Node::kObject, "the custom values of port " + name);
        for (const auto& [key, v] : value.members) Custom(port, key, v);
      } else {
        Fail(value, "unknown member \"" + member + "\" of port " + name + " (a port holds \"settings\" and \"custom\")");
      }
    }
    return port;
  }

  void Setting(PortConfiguration& port, const std::string& name, const Node& value) const {
    const PropertyEntry* entry = vocabulary_.FindSetting(name);
    if (entry == nullptr) {
      std::string message = "unknown setting \"" + name + "\" of port " + port.name;
      const std::string hint = vocabulary_.Suggest(name);
      if (!hint.empty()) message += " (did you mean " + hint + "?)";
      Fail(value, message);
    }
    const std::string canonical = CatalogueName(*entry);
    if (!IsPortSettingId(entry->id)) Fail(value, canonical + " is not a setting that a port stores");
    // The tree builder has already refused equal spellings. This catches one setting under two of
    // them, such as another letter case, or its id in digits beside its name.
    if (port.settings.count(entry->id) != 0) Fail(value, canonical + " of port " + port.name + " is named twice");
    PortConfiguration::Setting setting;
    if (value.kind == Node::kNull) {
      setting.remove = true;
    } else if (IsNumberSettingId(entry->id)) {
      setting.value.isNumber = true;
      bool ok = false;
      if (value.kind == Node::kNumber) {
        // A negative, fractional or too large number has the flag clear and ends in the message
        // below.
        ok = value.fitsUnsigned32;
        setting.value.number = value.number;
      } else if (value.kind == Node::kString) {
        ok = vocabulary_.ParseNumberText(*entry, value.text, setting.value.number);
      }
      if (!ok) {
        const std::string names = vocabulary_.ValueNames(*entry);
        Fail(value, canonical + " of port " + port.name + " takes a number from 0 to 4294967295" +
                        (names.empty() ? "" : " or one of " + names) + ", or null to remove it");
      }
    } else {
      if (value.kind != Node::kString) {
        Fail(value, canonical + " of port " + port.name + " takes a string, or null to remove it");
      }
      setting.value.isNumber = false;
      setting.value.text = value.text;
    }
    port.settings[entry->id] = setting;
  }

  void Custom(PortConfiguration& port, const std::string& key, const Node& node) const {
    if (key.empty()) Fail(node, "a custom key of port " + port.name + " is empty");
    if (key.find('/') != std::string::npos) Fail(node, "custom key \"" + key + "\" may not hold '/'");
    // As UTF-16 the keys sort in the map by code units, the order that configurations keep.
    const std::u16string key16 = Utf8ToUtf16(key);
    PortConfiguration::Custom custom;
    if (node.kind == Node::kNull) {
      custom.remove = true;
      port.customs[key16] = custom;
      return;
    }
    Expect(node, Node::kObject, "custom value " + key + " of port " + port.name);
    const Node* type = node.Find("type");
    const Node* value = node.Find("value");
    // Done before the test for missing members, so a misspelt "vale" is named itself instead of
    // being reported as a missing "value".
    for (const auto& member : node.members) {
      if (member.first != "type" && member.first != "value") {
        Fail(member.second,
             "unknown member \"" + member.first + "\" of custom value " + key + " (it holds \"type\" and \"value\")");
      }
    }
    if (type == nullptr || value == nullptr) Fail(node, "custom value " + key + " needs \"type\" and \"value\"");
    const std::string where = "custom value " + key + " of port " + port.name;
    if (type->kind == Node::kString && type->text == "number") {
      custom.data.kind = ValueKind::kNumber;
      if (value->kind != Node::kNumber || !value->fitsUnsigned32) {
        Fail(*value, where + " takes a number from 0 to 4294967295");
      }
      custom.data.number = value->number;
    } else if (type->kind == Node::kString && type->text == "string") {
      custom.data.kind = ValueKind::kString;
      if (value->kind != Node::kString) Fail(*value, where + " takes a string");
      custom.data.text = value->text;
    } else if (type->kind == Node::kString && type->text == "binary") {
      custom.data.kind = ValueKind::kBinary;
      // ParseBytes accepts empty text as no bytes at all, so emptiness needs its own test, and
      // that test must follow the call that fills the text.
      if (value->kind != Node::kString || !vocabulary_.ParseBytes(value->text, custom.data.text) ||
          custom.data.text.empty()) {
        Fail(*value, where + " takes at least one byte as pairs of hexadecimal digits");
      }
    } else {
      Fail(*type, "the type of " + where + " is \"number\", \"string\" or \"binary\"");
    }
    port.customs[key16] = custom;
  }

  const std::string& text_;
  std::string source_;
  const Vocabulary& vocabulary_;
};

// -1 marks a character that is no digit, since 0 is a valid result.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds A to Z only, whatever the locale; bytes outside ASCII must match exactly.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string CatalogueName(const PropertyEntry& entry) { return Utf16ToUtf8(entry.name); }

std::string HexBytes(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // char may be signed. Without the cast a byte such as 0xe9 could be negative and index outside
    // the table; with it, the shift gives 14 and the mask 9, written "e9".
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

void LineAndColumn(const std::string& text, size_t offset, size_t& line, size_t& column) {
  line = 1;
  column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  // An offset beyond the text moves the column on by the distance past its end.
  if (offset > text.size()) column += offset - text.size();
}

const PropertyEntry* Vocabulary::FindSetting(std::string_view name) const {
  for (const PropertyEntry* entry = PropertyCatalogue; entry->name[0] != u'\0'; ++entry) {
    if (EqualIgnoringAsciiCase(CatalogueName(*entry), name)) return entry;
  }
  // Names are tried first, then an id in digits. Nine digits at most reach 999999999, which fits
  // 32 bits, and IsDigitText leaves stoul nothing to throw on.
  if (IsDigitText(name) && name.size() <= 9) return FindProperty(static_cast<uint32_t>(std::stoul(std::string(name))));
  return nullptr;
}

// With an empty hint, Setting leaves the question out of its message.
std::string Vocabulary::Suggest(std::string_view) const { return ""; }

// Accepts no text and leaves the number alone; with this answer a number setting written as a
// string is refused.
bool Vocabulary::ParseNumberText(const PropertyEntry&, std::string_view, uint32_t&) const { return false; }

// Empty text drops the "or one of" part from the message in Setting.
std::string Vocabulary::ValueNames(const PropertyEntry&) const { return ""; }

bool Vocabulary::ParseBytes(std::string_view text, std::string& bytes) const {
  if (text.size() % 2 != 0) return false;
  // Built apart and swapped in at the end, so `bytes` keeps its old content when a later pair is
  // bad.
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // "7f" gives 7 * 16 + 15 = 127.
    out.push_back(static_cast<char>(high * 16 + low));
  }
  bytes.swap(out);
  return true;
}

// `source` only labels the position in an error; "-" is shown as standard input.
Configuration ReadDocument(const std::string& text, const std::string& source, const Vocabulary& vocabulary) {
  return DocumentReader(text, source, vocabulary).Read();
}

std::string WriteDocument(const Configuration& configuration) {
  using Json = nlohmann::ordered_json;
  // An ordered_json object keeps the order of insertion, so ports stay as the configuration lists
  // them; the library's default object would sort its members.
  Json ports = Json::object();
  for (const auto& port : configuration.ports) {
    Json settings = Json::object();
    for (const auto& [id, setting] : port.settings) {
      // A number that only reads as its default is not stored by the port and is left out. A
      // removal is written even if it carries that mark.
      if (setting.isDefault && !setting.remove) continue;
      // The id has to be one that the catalogue holds, since the result is dereferenced at once.
      const std::string name = CatalogueName(*FindProperty(id));
      if (setting.remove) {
        // null is what the reader takes as a removal, so the mark survives being written and read
        // again.
        settings[name] = nullptr;
      } else if (setting.value.isNumber) {
        settings[name] = setting.value.number;
      } else {
        settings[name] = setting.value.text;
      }
    }
    Json customs = Json::object();
    for (const auto& [key, custom] : port.customs) {
      const std::string name = Utf16ToUtf8(key);
      if (custom.remove) {
        customs[name] = nullptr;
        continue;
      }
      Json value = Json::object();
      switch (custom.data.kind) {
        case ValueKind::kNumber:
          value["type"] = "number";
          value["value"] = custom.data.number;
          break;
        case ValueKind::kBinary:
          value["type"] = "binary";
          // A JSON string cannot carry arbitrary bytes, so they go out as the hexadecimal pairs
          // that ParseBytes reads.
          value["value"] = HexBytes(custom.data.text);
          break;
        case ValueKind::kString:
          value["type"] = "string";
          value["value"] = custom.data.text;
          break;
      }
      customs[name] = std::move(value);
    }
    Json entry = Json::object();
    // Both members are written even when they are empty.
    entry["settings"] = std::move(settings);
    entry["custom"] = std::move(customs);
    ports[port.name] = std::move(entry);
  }
  Json document = Json::object();
  document["format"] = kFormatName;
  document["version"] = kFormatVersion;
  document["ports"] = std::move(ports);
  try {
    // dump throws for a string that is not valid UTF-8. Passed on as a runtime_error, the failure
    // can be caught without knowing the JSON library.
    return document.dump();
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace qlx::config

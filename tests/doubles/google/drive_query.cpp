/*
 * Parses two small query languages into structures: search conditions joined by 'and', and field
 * selectors with nested parentheses. For a search, Lexer cuts the text into tokens, term() turns
 * the tokens of one comparison into a DriveCondition, and parse_drive_query() loops over terms and
 * the 'and' between them. SelectorParser works on characters directly and recurses for each
 * parenthesis. Both stop at the first error and return its message in the std::expected, so no
 * partial result gets out.
 */
#include "doubles/google/drive_query.h"

#include <cctype>

namespace vm::test {
namespace {

// For a Literal, text holds the content without its quotes and with escapes resolved; for End it
// is empty.
struct Token {
  enum class Kind { Word, Literal, Equals, Differs, End };
  Kind kind;
  std::string text;
};

// Reads tokens from left to right, one per call of next(). It only views the query, so the
// caller's text must outlive it.
class Lexer {
 public:
  explicit Lexer(std::string_view q) : q_(q) {}

  std::expected<Token, std::string> next() {
    while (pos_ < q_.size() && q_[pos_] == ' ') ++pos_;
    // The position stays at the end, so further calls keep returning End.
    if (pos_ == q_.size()) return Token{Token::Kind::End, ""};
    char c = q_[pos_];
    if (c == '=') {
      ++pos_;
      return Token{Token::Kind::Equals, "="};
    }
    // A '!' without '=' falls through to the error at the bottom; substr shortens itself at the
    // end of the text, so a final '!' is read within bounds.
    if (c == '!' && q_.substr(pos_, 2) == "!=") {
      pos_ += 2;
      return Token{Token::Kind::Differs, "!="};
    }
    if (c == '\'') return literal();
    // Words are letters only: a digit or underscore ends the word and is refused by the next call.
    if (std::isalpha(static_cast<unsigned char>(c))) {
      std::size_t start = pos_;
      while (pos_ < q_.size() && std::isalpha(static_cast<unsigned char>(q_[pos_]))) ++pos_;
      return Token{Token::Kind::Word, std::string(q_.substr(start, pos_ - start))};
    }
    return std::unexpected("unexpected character '" + std::string(1, c) + "' at " + std::to_string(pos_));
  }

 private:
  std::expected<Token, std::string> literal() {
    std::string value;
    // Starts on the opening quote and steps over it first. The text 'it\'s' yields it's, and two
    // quotes in a row yield an empty literal.
    for (++pos_; pos_ < q_.size(); ++pos_) {
      char c = q_[pos_];
      if (c == '\'') {
        ++pos_;
        return Token{Token::Kind::Literal, value};
      }
      if (c == '\\') {
        // A backslash as the last character has nothing to escape, so the literal counts as
        // unterminated.
        if (pos_ + 1 == q_.size()) break;
        char escaped = q_[++pos_];
        if (escaped != '\'' && escaped != '\\')
          return std::unexpected("unknown escape \\" + std::string(1, escaped) + " in a literal");
        value.push_back(escaped);
        continue;
      }
      value.push_back(c);
    }
    return std::unexpected("unterminated literal");
  }

  std::string_view q_;
  std::size_t pos_ = 0;
};

// Parses one term whose first token the caller has already read, since the caller had to check it
// for End. A literal begins the form 'id' in parents; a word begins field, operator, value. Reads
// nothing past the term, leaving the 'and' to the caller.
std::expected<DriveCondition, std::string> term(Lexer& lexer, const Token& first) {
  auto expect = [&](Token::Kind kind, std::string_view what) -> std::expected<Token, std::string> {
    auto t = lexer.next();
    if (!t) return t;
    if (t->kind != kind || (kind == Token::Kind::Word && !what.empty() && t->text != what))
      return std::unexpected("expected " + std::string(what.empty() ? "a literal" : what) + ", found '" + t->text +
                             "'");
    return t;
  };
  if (first.kind == Token::Kind::Literal) {
    if (auto in = expect(Token::Kind::Word, "in"); !in) return std::unexpected(in.error());
    if (auto parents = expect(Token::Kind::Word, "parents"); !parents) return std::unexpected(parents.error());
    return DriveCondition{DriveCondition::Kind::InParents, first.text};
  }
  if (first.kind != Token::Kind::Word) return std::unexpected("a term cannot begin with '" + first.text + "'");
  auto op = lexer.next();
  if (!op) return std::unexpected(op.error());
  bool equals = op->kind == Token::Kind::Equals;
  if (!equals && op->kind != Token::Kind::Differs) return std::unexpected("expected = or != after " + first.text);
  auto value = lexer.next();
  if (!value) return std::unexpected(value.error());

  if (first.text == "trashed") {
    if (value->kind != Token::Kind::Word || (value->text != "true" && value->text != "false"))
      return std::unexpected("trashed compares with true or false");
    bool v = value->text == "true";
    // Both operators fold into one flag: trashed != true is stored as false, the same as trashed =
    // false.
    return DriveCondition{DriveCondition::Kind::Trashed, "", equals ? v : !v};
  }
  // From here on each field takes a quoted value, so an unknown field with an unquoted one gets
  // this message, not the one about the field.
  if (value->kind != Token::Kind::Literal) return std::unexpected(first.text + " compares with a quoted literal");
  if (first.text == "name") {
    if (!equals) return std::unexpected("name supports only =");
    return DriveCondition{DriveCondition::Kind::NameEquals, value->text};
  }
  if (first.text == "mimeType")
    return DriveCondition{equals ? DriveCondition::Kind::MimeTypeEquals : DriveCondition::Kind::MimeTypeDiffers,
                          value->text};
  return std::unexpected("unsupported field " + first.text);
}

}  // namespace

std::expected<std::vector<DriveCondition>, std::string> parse_drive_query(std::string_view q) {
  Lexer lexer(q);
  std::vector<DriveCondition> out;
  while (true) {
    auto first = lexer.next();
    if (!first) return std::unexpected(first.error());
    // Conditions already collected mean that an 'and' was just read, as in "trashed = false and";
    // with none, the query was blank.
    if (first->kind == Token::Kind::End) return std::unexpected(out.empty() ? "empty query" : "query ends after 'and'");
    auto cond = term(lexer, *first);
    if (!cond) return std::unexpected(cond.error());
    out.push_back(std::move(*cond));
    auto joint = lexer.next();
    if (!joint) return std::unexpected(joint.error());
    // The only successful way out, reached after a complete term, so the result holds at least one
    // condition.
    if (joint->kind == Token::Kind::End) return out;
    if (joint->kind != Token::Kind::Word || joint->text != "and")
      return std::unexpected("expected 'and', found '" + joint->text + "'");
  }
}

// Returns nullptr in three cases: everything is selected, the field is not listed, or it is listed
// without parentheses. The selector keeps ownership of what the pointer refers to.
const FieldSelector* FieldSelector::sub(const std::string& name) const {
  if (all) return nullptr;
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : it->second.get();
}

namespace {

class SelectorParser {
 public:
  explicit SelectorParser(std::string_view text) : text_(text) {}

  // Parses one comma-separated level. All levels share pos_, so an inner call leaves it just after
  // its ')' and the outer one goes on from there: in "files(id,name),kind" the inner list returns
  // with the comma next.
  std::expected<FieldSelector, std::string> list(bool nested) {
    FieldSelector out;
    while (true) {
      skip_spaces();
      std::size_t start = pos_;
      while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '*'))
        ++pos_;
      std::string name(text_.substr(start, pos_ - start));
      // Also refuses blank text, "a,,b", a trailing comma and empty parentheses.
      if (name.empty()) return std::unexpected("empty field name at " + std::to_string(start));
      skip_spaces();
      std::shared_ptr<FieldSelector> sub;
      if (pos_ < text_.size() && text_[pos_] == '(') {
        ++pos_;
        auto inner = list(true);
        if (!inner) return inner;
        sub = std::make_shared<FieldSelector>(std::move(*inner));
        skip_spaces();
      }
      if (name == "*")
        out.all = true;
      else
        out.fields[name] = sub;
      if (pos_ == text_.size()) {
        if (nested) return std::unexpected("unclosed '('");
        return out;
      }
      // Consumes the separator, so a ')' that closes this level is not seen again by the level
      // above.
      char c = text_[pos_++];
      if (c == ')' && nested) return out;
      if (c != ',') return std::unexpected("unexpected '" + std::string(1, c) + "'");
    }
  }

  bool at_end() const { return pos_ == text_.size(); }

 private:
  void skip_spaces() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// The outermost list is not nested, so it succeeds only at the end of the text, and a ')' without
// its '(' is an error.
std::expected<FieldSelector, std::string> parse_field_selector(std::string_view text) {
  SelectorParser parser(text);
  auto out = parser.list(false);
  if (out && !parser.at_end()) return std::unexpected("unexpected ')'");
  return out;
}

}  // namespace vm::test

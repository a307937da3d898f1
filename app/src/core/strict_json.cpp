/*
 * Parses JSON text into a tree of nodes that remember their positions, then reads typed values out
 * of that tree. `parse` runs a recursive descent parser in which `value` picks a method by the
 * first byte, and arrays and objects call `value` again for their contents. The first error ends
 * the parse and is handed up unchanged. The readers work later on the finished nodes, without the
 * parser, and use the stored positions to build errors that point into the original text.
 */
#include "core/strict_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/text.hpp"

namespace lodera::json {

std::string ReadError::to_string() const {
  return fmt::format("{} at line {} column {}", description, at.line, at.column);
}

namespace {

// Serves for one run, since nothing resets the position. `m_pos` and `m_where` must move together,
// so bytes are consumed only through `advance`. The text is a view and has to outlive the parser.
class Parser {
public:
  Parser(std::string_view text, std::size_t depth_limit) : m_text(text), m_depth_limit(depth_limit) {}

  std::expected<Node, ReadError> run() {
    skip_ws();
    if (at_end()) return error("EOF while parsing a value");
    Node root;
    // The root counts as depth 1, so with a limit of 1 `[1]` is accepted and `[[1]]` is refused.
    if (auto ok = value(root, 1); !ok) return std::unexpected(ok.error());
    skip_ws();
    if (!at_end()) {
      // Consumes the offending character so that the error points at it and not at the one before.
      advance();
      return error("trailing characters");
    }
    return root;
  }

private:
  using Step = std::expected<void, ReadError>;

  bool at_end() const { return m_pos >= m_text.size(); }
  char peek() const { return m_text[m_pos]; }

  // Consumes one byte and moves the position; columns count characters, not bytes.
  char advance() {
    // There is no bounds check here or in `peek`; callers test `at_end` first.
    char c = m_text[m_pos++];
    if (c == '\n') {
      ++m_where.line;
      // The column is raised as a character is consumed, so the first one on the new line gets
      // column 1.
      m_where.column = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      // Continuation bytes have the form 10xxxxxx and are skipped: the two bytes C3 A9 of "é" add
      // one column.
      ++m_where.column;
    }
    return c;
  }

  // Reports the position of the last consumed character. Callers that have only peeked at a bad
  // character advance over it before coming here.
  std::unexpected<ReadError> error(std::string description) const {
    return std::unexpected(ReadError{std::move(description), m_where});
  }

  void skip_ws() {
    while (!at_end()) {
      char c = peek();
      // These four are the whole of JSON's whitespace; a byte order mark or a non-breaking space
      // ends up as "expected value".
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      advance();
    }
  }

  // Expects whitespace to be skipped and at least one byte to be left, since it peeks at once.
  Step value(Node& out, std::size_t depth) {
    char c = peek();
    switch (c) {
    case '{':
    case '[':
      // Checked before descending, which bounds the recursion and so the stack. Scalars do not
      // recurse and are not counted.
      if (depth > m_depth_limit) {
        advance();
        return error("recursion limit exceeded");
      }
      return c == '{' ? object(out, depth) : array(out, depth);
    case '"':
      // `string` starts after the opening quote, so the quote is taken here and its position
      // becomes the node's start. Object keys follow the same convention.
      advance();
      out.start = m_where;
      out.type = NodeType::String;
      if (auto ok = string(out.text); !ok) return ok;
      out.end = m_where;
      return {};
    case 't': return literal(out, "true", NodeType::Bool, true);
    case 'f': return literal(out, "false", NodeType::Bool, false);
    case 'n': return literal(out, "null", NodeType::Null, false);
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return number(out);
      advance();
      return error("expected value");
    }
  }

  // Does not look past the word: in `truex` the literal succeeds and the caller then rejects the
  // `x`.
  Step literal(Node& out, std::string_view word, NodeType type, bool flag) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (at_end()) return error("EOF while parsing a value");
      char c = advance();
      if (i == 0) out.start = m_where;
      if (c != word[i]) return error("expected ident");
    }
    out.type = type;
    out.boolean = flag;
    out.end = m_where;
    return {};
  }

  // Checks the JSON grammar by hand while consuming, and converts only afterwards. This refuses
  // forms the conversion functions would accept in whole or in part, such as `01` or `1.`.
  Step number(Node& out) {
    std::size_t begin = m_pos;
    bool first = true;
    auto take = [&] {
      advance();
      if (first) {
        out.start = m_where;
        first = false;
      }
    };
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      take();
    }
    if (!digit()) {
      if (!at_end()) advance();
      return error("invalid number");
    }
    if (peek() == '0') {
      take();
      // A leading zero must stand alone before the fraction or exponent, so `0.5` passes and `05`
      // does not.
      if (digit()) {
        advance();
        return error("invalid number");
      }
    } else {
      while (digit()) take();
    }
    bool whole = true;
    if (!at_end() && peek() == '.') {
      whole = false;
      take();
      if (!digit()) {
        if (!at_end()) advance();
        return error("invalid number");
      }
      while (digit()) take();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      whole = false;
      take();
      if (!at_end() && (peek() == '+' || peek() == '-')) take();
      if (!digit()) {
        if (!at_end()) advance();
        return error("invalid number");
      }
      while (digit()) take();
    }
    out.end = m_where;
    // Keeps the number as it was spelled, which `describe` later shows for floats.
    out.text = std::string(m_text.substr(begin, m_pos - begin));
    const char* first_char = out.text.data();
    const char* last_char = first_char + out.text.size();
    // The node type records the sign: `-5` becomes Integer and `5` becomes Unsigned, and the
    // readers below depend on that. A whole number too large for 64 bits falls through to Float,
    // as 18446744073709551616 does, being one more than the unsigned maximum.
    if (whole) {
      if (negative) {
        std::int64_t v;
        if (std::from_chars(first_char, last_char, v).ec == std::errc()) {
          out.type = NodeType::Integer;
          out.integer = v;
          return {};
        }
      } else {
        std::uint64_t v;
        if (std::from_chars(first_char, last_char, v).ec == std::errc()) {
          out.type = NodeType::Unsigned;
          out.unsigned_ = v;
          return {};
        }
      }
    }
    out.type = NodeType::Float;
    out.number = std::strtod(out.text.c_str(), nullptr);
    // A number such as `1e400` overflows to infinity and is refused, while one too small, such as
    // `1e-400`, is kept as zero or close to it.
    if (!std::isfinite(out.number)) return error("number out of range");
    return {};
  }

  Step hex4(std::uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error("EOF while parsing a string");
      char c = advance();
      // Each digit moves the earlier ones up by four bits, so `00e9` gives 0xE9.
      cp <<= 4;
      if (c >= '0' && c <= '9')
        cp |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        cp |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        cp |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return error("invalid escape");
    }
    return {};
  }

  // After the opening quote; stops after the closing one.
  Step string(std::string& out) {
    for (;;) {
      if (at_end()) return error("EOF while parsing a string");
      char c = advance();
      if (c == '"') return {};
      // Raw line breaks and tabs are refused too; inside a string they have to be written as
      // escapes.
      if (static_cast<unsigned char>(c) < 0x20) {
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        // Multi-byte characters are copied byte by byte, which works because none of their bytes
        // can equal a quote or a backslash.
        out += c;
        continue;
      }
      if (at_end()) return error("EOF while parsing a string");
      char e = advance();
      switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp;
        if (auto ok = hex4(cp); !ok) return ok;
        // A low surrogate has no meaning without a high one before it.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (m_text.substr(m_pos, 2) != "\\u") return error("unexpected end of hex escape");
          advance();
          advance();
          std::uint32_t low;
          if (auto ok = hex4(low); !ok) return ok;
          if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return error("invalid escape");
      }
    }
  }

  Step array(Node& out, std::size_t depth) {
    advance();
    out.type = NodeType::Array;
    out.start = m_where;
    skip_ws();
    // The empty array is settled before the loop, so a `]` found where an item should begin can
    // only follow a comma.
    if (!at_end() && peek() == ']') {
      advance();
      out.end = m_where;
      return {};
    }
    for (;;) {
      skip_ws();
      if (at_end()) return error("EOF while parsing a list");
      if (peek() == ']') {
        advance();
        return error("trailing comma");
      }
      Node item;
      // A nested error returns at once, and the half-built items are dropped with the node.
      if (auto ok = value(item, depth + 1); !ok) return ok;
      out.items.push_back(std::move(item));
      skip_ws();
      if (at_end()) return error("EOF while parsing a list");
      char c = advance();
      if (c == ']') break;
      if (c != ',') return error("expected `,` or `]`");
    }
    out.end = m_where;
    return {};
  }

  // Keeps members in document order and lets repeated keys through; `read_fields` decides later
  // whether a repeat matters.
  Step object(Node& out, std::size_t depth) {
    advance();
    out.type = NodeType::Object;
    out.start = m_where;
    skip_ws();
    if (!at_end() && peek() == '}') {
      advance();
      out.end = m_where;
      return {};
    }
    for (;;) {
      skip_ws();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() == '}') {
        advance();
        return error("trailing comma");
      }
      if (peek() != '"') {
        advance();
        return error("key must be a string");
      }
      advance();
      Member member;
      if (auto ok = string(member.key); !ok) return ok;
      // Kept apart from the value's positions so that a duplicate can be reported at its key.
      member.key_end = m_where;
      skip_ws();
      if (at_end()) return error("EOF while parsing an object");
      if (advance() != ':') return error("expected `:`");
      // `value` peeks without checking, so whitespace and the end of the text must be dealt with
      // first.
      skip_ws();
      if (at_end()) return error("EOF while parsing a value");
      if (auto ok = value(member.value, depth + 1); !ok) return ok;
      out.members.push_back(std::move(member));
      skip_ws();
      if (at_end()) return error("EOF while parsing an object");
      char c = advance();
      if (c == '}') break;
      if (c != ',') return error("expected `,` or `}`");
    }
    out.end = m_where;
    return {};
  }

  std::string_view m_text;
  std::size_t m_depth_limit;
  std::size_t m_pos = 0;
  Position m_where;
};

// The printed form of a text inside a description, quoted and escaped like a JSON string.
std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text, QuoteStyle::Described);
  return out;
}

Position position_of(const Node& value) {
  // Containers are reported where they open, scalars where they end.
  return value.type == NodeType::Array || value.type == NodeType::Object ? value.start : value.end;
}

} // namespace

// The nodes hold their own copies of strings and numbers, so `text` need not outlive the call.
std::expected<Node, ReadError> parse(std::string_view text, std::size_t depth_limit) {
  return Parser(text, depth_limit).run();
}

// Includes the value itself for scalars, so the result can carry document content; `describe_kind`
// is the counterpart that names just the type.
std::string describe(const Node& value) {
  switch (value.type) {
  case NodeType::Null: return "null";
  case NodeType::Bool: return fmt::format("boolean `{}`", value.boolean ? "true" : "false");
  case NodeType::Integer: return fmt::format("integer `{}`", value.integer);
  case NodeType::Unsigned: return fmt::format("integer `{}`", value.unsigned_);
  // Uses the source spelling, so `1.50` is shown as 1.50 and not reformatted.
  case NodeType::Float: return fmt::format("floating point `{}`", value.text);
  case NodeType::String: return "string " + quoted(value.text);
  case NodeType::Array: return "sequence";
  case NodeType::Object: return "map";
  }
  return "value";
}

std::string_view describe_kind(const Node& value) {
  switch (value.type) {
  case NodeType::Null: return "null";
  case NodeType::Bool: return "a boolean";
  case NodeType::Integer:
  case NodeType::Unsigned: return "an integer";
  case NodeType::Float: return "a number";
  case NodeType::String: return "a string";
  case NodeType::Array: return "a sequence";
  case NodeType::Object: return "a map";
  }
  return "a value";
}

// Builds the message twice, with and without the value. For the node `5` and "a string" these are
// "invalid type: integer `5`, expected a string" and "invalid type: an integer, expected a
// string".
ReadError invalid_type(const Node& value, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(value), expected), position_of(value),
          fmt::format("invalid type: {}, expected {}", describe_kind(value), expected)};
}

// For a node of an acceptable type whose content does not fit, such as a negative number read as
// unsigned.
ReadError invalid_value(const Node& value, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe(value), expected), position_of(value),
          fmt::format("invalid value: {}, expected {}", describe_kind(value), expected)};
}

ReadError missing_field(const Node& object, std::string_view field) {
  // An absent field has no position of its own, so the closing brace is reported.
  return {fmt::format("missing field `{}`", field), object.end};
}

ReadError duplicate_field(const Member& member) {
  return {fmt::format("duplicate field `{}`", member.key), member.key_end};
}

// `found` is passed separately from the node, which supplies only the position. The list reads
// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`", depending on its length. The second message
// leaves `found` out.
ReadError unknown_variant(const Node& value, std::string_view found, std::span<const std::string_view> variants) {
  std::string expected;
  if (variants.empty()) {
    expected = "there are no variants";
  } else if (variants.size() == 1) {
    expected = fmt::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", variants[i]);
    }
  }
  return {fmt::format("unknown variant `{}`, expected {}", found, expected), value.end,
          fmt::format("unknown variant, expected {}", expected)};
}

ReadError invalid_length(const Node& value, std::size_t length, std::string_view expected) {
  // Points at the end even for containers, unlike `position_of`, which gives their opening
  // bracket.
  return {fmt::format("invalid length {}, expected {}", length, expected), value.end};
}

ReadError custom(const Node& value, std::string description) { return {std::move(description), position_of(value)}; }

Read<std::string> read_string(const Node& value) {
  if (value.type != NodeType::String) return std::unexpected(invalid_type(value, "a string"));
  return value.text;
}

Read<bool> read_bool(const Node& value) {
  if (value.type != NodeType::Bool) return std::unexpected(invalid_type(value, "a boolean"));
  return value.boolean;
}

Read<std::int64_t> read_i64(const Node& value) {
  if (value.type == NodeType::Integer) return value.integer;
  if (value.type == NodeType::Unsigned) {
    // Non-negative numbers arrive as Unsigned, so the upper half of that range must be refused:
    // 9223372036854775807 fits and 9223372036854775808 does not. Floats are a type error, even
    // `1.0`.
    if (value.unsigned_ > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(invalid_value(value, "i64"));
    return static_cast<std::int64_t>(value.unsigned_);
  }
  return std::unexpected(invalid_type(value, "i64"));
}

Read<std::uint64_t> read_u64(const Node& value) {
  if (value.type == NodeType::Unsigned) return value.unsigned_;
  // Integer nodes come from text with a minus sign, so this is a wrong value and not a wrong type.
  if (value.type == NodeType::Integer) return std::unexpected(invalid_value(value, "u64"));
  return std::unexpected(invalid_type(value, "u64"));
}

Read<double> read_f64(const Node& value) {
  switch (value.type) {
  case NodeType::Float: return value.number;
  // Whole numbers are accepted as well, but beyond 2^53 they may be rounded: 9007199254740993
  // becomes 9007199254740992.
  case NodeType::Integer: return static_cast<double>(value.integer);
  case NodeType::Unsigned: return static_cast<double>(value.unsigned_);
  default: return std::unexpected(invalid_type(value, "f64"));
  }
}

Read<std::vector<std::string>> read_string_list(const Node& value) {
  if (value.type != NodeType::Array) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.items.size());
  for (const auto& item : value.items) {
    auto text = read_string(item);
    // One item that is not a string fails the whole list, with the error placed at that item.
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Returns one pointer per entry of `fields`, in the same order, with nullptr for an absent field;
// a field set to null gives a pointer to a Null node instead. For the fields a and b,
// `{"b":1,"c":2}` gives nullptr and the node `1`. Keys not asked for are ignored, even when
// repeated. The pointers lead into `object`, which must outlive them unchanged.
Read<std::vector<const Node*>> read_fields(const Node& object, std::span<const std::string_view> fields,
                                           std::string_view expected) {
  if (object.type != NodeType::Object) return std::unexpected(invalid_type(object, expected));
  std::vector<const Node*> found(fields.size(), nullptr);
  for (const auto& member : object.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (member.key != fields[i]) continue;
      // A slot already filled means that the key came earlier, so the second occurrence is the one
      // reported.
      if (found[i]) return std::unexpected(duplicate_field(member));
      found[i] = &member.value;
      break;
    }
  }
  return found;
}

} // namespace lodera::json

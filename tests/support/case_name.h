// Test names for table cases that are written as text (paths, templates): GoogleTest allows
// only letters, digits and "_" in a name, so every other character is spelt as a word.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace morvath::testing {

// `text` as a test name: runs of letters and digits as they stand, every other character as
// a word ("." dot, "$" dollar, "{" open, ...; other bytes as x<hex>), joined by "_";
// "no_text" for "". Distinct texts give distinct names unless one spells another's words.
inline std::string CaseName(std::string_view text) {
  if (text.empty()) return "no_text";
  std::string out;
  bool in_word = false;  // the last thing written was letters or digits of the text
  auto part = [&](std::string_view word) {
    if (!out.empty()) out += '_';
    out += word;
    in_word = false;
  };
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      if (!in_word && !out.empty()) out += '_';
      out += static_cast<char>(c);
      in_word = true;
      continue;
    }
    switch (c) {
      case ' ':
        part("space");
        break;
      case '.':
        part("dot");
        break;
      case '#':
        part("hash");
        break;
      case '$':
        part("dollar");
        break;
      case '{':
        part("open");
        break;
      case '}':
        part("close");
        break;
      case '[':
        part("lbracket");
        break;
      case ']':
        part("rbracket");
        break;
      case '\\':
        part("backslash");
        break;
      case '*':
        part("star");
        break;
      case '?':
        part("qmark");
        break;
      case '"':
        part("quote");
        break;
      case '\'':
        part("apostrophe");
        break;
      case '/':
        part("slash");
        break;
      case '-':
        part("dash");
        break;
      case '=':
        part("eq");
        break;
      case ',':
        part("comma");
        break;
      case ':':
        part("colon");
        break;
      case '_':
        part("underscore");
        break;
      case '\n':
        part("newline");
        break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char hex[] = {'x', kHex[c >> 4], kHex[c & 15], '\0'};
        part(hex);
      }
    }
  }
  return out;
}

}  // namespace morvath::testing

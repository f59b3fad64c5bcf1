/*
 * Gives each ErrorKind its name, builds Error values whose kind and message sit in one heap
 * record, and renders an error's debug form with its message escaped by debug_quote. panic throws
 * Panic.
 */
#include "vek/error.hpp"

namespace vek {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidIndex: return "InvalidIndex";
    case ErrorKind::InvalidBufferSize: return "InvalidBufferSize";
    case ErrorKind::TooManyDimensions: return "TooManyDimensions";
    case ErrorKind::InvalidShapeOperation: return "InvalidShapeOperation";
    case ErrorKind::UnsupportedDtype: return "UnsupportedDtype";
    case ErrorKind::InvalidArgument: return "InvalidArgument";
    case ErrorKind::Io: return "Io";
    case ErrorKind::InvalidArchive: return "InvalidArchive";
    case ErrorKind::CodecError: return "CodecError";
    case ErrorKind::Interrupted: return "Interrupted";
  }
  // Reached only for a value outside the named kinds, such as an ErrorKind cast from 10.
  return "Unknown";
}

Error::Error(ErrorKind kind, std::string message)
    : rec_(std::make_unique<Record>(Record{std::move(message), kind})) {}

Error Error::io(std::string_view io_error_text) {
  return Error(ErrorKind::Io, fmt::format("IO error: {}", io_error_text));
}

std::string Error::debug() const {
  return fmt::format("Error {{ kind: {}, message: {} }}", error_kind_name(kind()), debug_quote(message()));
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Reading bytes as unsigned char keeps bytes of 0x80 and above out of the control-character
  // test, so they are copied through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Throws rather than returning, as the [[noreturn]] declaration requires.
void panic(std::string message) { throw Panic(message); }

}  // namespace vek

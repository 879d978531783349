/*
 * Assembles one tagged IMAP command as a list of pieces to write, plus a trace string in which
 * secret arguments appear as "***". Each argument method calls space() and then appends to the
 * last piece. A literal closes the current piece after its "{n}\r\n" and opens a new one, so the
 * caller can wait for the server between pieces. formOf picks the form of a text and quote escapes
 * it. finish, called last, adds the tag and the final CRLF.
 */
#include "imapclient/Imap4Command.h"

#include "imapclient/ProtocolEncodings.h"

namespace {

enum class Form { Atom, Quoted, Literal, Refused };

bool isSpecial(unsigned char c) {
  return c == ' ' || c == '"' || c == '%' || c == '(' || c == ')' || c == '*' || c == '\\' ||
         c == '{' || c == '}' || c == ']';
}

// The form only moves toward heavier forms. A special or control character turns Atom into Quoted,
// and CR, LF or any byte from 0x80 makes the text a Literal for good. A NUL refuses the whole text
// at once. For example, "INBOX" stays an atom, "a b" becomes quoted, "a\nb" becomes a literal, and
// an empty text is quoted, never an atom.
Form formOf(std::string_view text, bool atomAllowed) {
  Form form = (atomAllowed && !text.empty()) ? Form::Atom : Form::Quoted;
  for (unsigned char c : text) {
    if (c == 0) return Form::Refused;
    if (c == '\r' || c == '\n' || c >= 0x80) {
      form = Form::Literal;
    } else if (form == Form::Atom && (c < 0x20 || c == 0x7F || isSpecial(c))) {
      form = Form::Quoted;
    }
  }
  // Other control characters are not allowed in quoted strings either.
  if (form == Form::Quoted) {
    for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7F) return Form::Literal;
    }
  }
  return form;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string imap4MailboxArgument(std::string_view utf8) {
  std::string mutf7 = toModifiedUtf7(utf8);
  if (mutf7.empty()) return "\"\"";
  for (unsigned char c : mutf7) {
    if (c == ' ' || c == '%' || c == '(' || c == ')' || c == '*' || c == '{' || c == '}' ||
        c == '"' || c == '\\')
      return quote(mutf7);
  }
  return mutf7;
}

Imap4Command::Imap4Command(std::string_view words) : pieces_{std::string(words)}, trace_(words) {}

void Imap4Command::space() {
  // Right after "(" the first argument gets no space, so beginList() followed by astring("a")
  // yields "(a" rather than "( a".
  if (listOpened_) {
    listOpened_ = false;
    return;
  }
  pieces_.back().push_back(' ');
  trace_.push_back(' ');
}

Imap4Command& Imap4Command::beginList() {
  space();
  pieces_.back().push_back('(');
  trace_.push_back('(');
  listOpened_ = true;
  return *this;
}

Imap4Command& Imap4Command::endList() {
  listOpened_ = false;
  pieces_.back().push_back(')');
  trace_.push_back(')');
  return *this;
}

void Imap4Command::quoted(std::string_view text, bool secret) {
  std::string q = quote(text);
  pieces_.back() += q;
  trace_ += secret ? "***" : q;
}

void Imap4Command::literal(std::string_view text, bool secret) {
  // A 5-byte text, for example, ends this piece with "{5}\r\n" and opens a new piece that starts
  // with the five bytes. Later arguments append to that new piece.
  std::string head = "{" + std::to_string(text.size()) + "}";
  pieces_.back() += head + "\r\n";
  pieces_.emplace_back(text);
  trace_ += head;
  trace_ += secret ? "***" : std::string(text);
}

Imap4Command& Imap4Command::astring(std::string_view text, bool secret) {
  space();
  switch (formOf(text, true)) {
    case Form::Atom:
      pieces_.back() += text;
      trace_ += secret ? "***" : std::string(text);
      break;
    case Form::Quoted:
      quoted(text, secret);
      break;
    case Form::Literal:
      literal(text, secret);
      break;
    case Form::Refused:
      valid_ = false;
      break;
  }
  return *this;
}

Imap4Command& Imap4Command::string(std::string_view text, bool literalAllowed) {
  space();
  switch (formOf(text, false)) {
    case Form::Atom:
    case Form::Quoted:
      quoted(text, false);
      break;
    case Form::Literal:
      if (literalAllowed) literal(text, false);
      else valid_ = false;
      break;
    case Form::Refused:
      valid_ = false;
      break;
  }
  return *this;
}

Imap4Command& Imap4Command::nstring(const char* text) {
  if (!text) {
    space();
    pieces_.back() += "NIL";
    trace_ += "NIL";
    return *this;
  }
  return string(text);
}

Imap4Command& Imap4Command::mailbox(std::string_view utf8) {
  space();
  std::string arg = imap4MailboxArgument(utf8);
  pieces_.back() += arg;
  trace_ += arg;
  return *this;
}

Imap4Command& Imap4Command::raw(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') valid_ = false;
  }
  space();
  pieces_.back() += text;
  trace_ += text;
  return *this;
}

Imap4Command& Imap4Command::streamedLiteral(std::uint64_t size) {
  // The "+" makes the literal non-synchronising. The empty piece opened here takes the arguments
  // that follow, while the literal's own bytes never enter pieces_ or size().
  const std::string head = "{" + std::to_string(size) + "+}";
  space();
  pieces_.back() += head + "\r\n";
  pieces_.emplace_back();
  trace_ += head + "{" + std::to_string(size) + " bytes}";
  return *this;
}

std::vector<std::string> Imap4Command::finish(const std::string& tag) {
  // finished_ makes repeated calls return the same pieces without a second tag or CRLF, and any
  // later tag is ignored.
  if (!finished_) {
    finished_ = true;
    pieces_.front().insert(0, tag + " ");
    trace_.insert(0, tag + " ");
    pieces_.back() += "\r\n";
  }
  return pieces_;
}

std::size_t Imap4Command::size() const {
  std::size_t n = 0;
  for (const auto& p : pieces_) n += p.size();
  return n;
}

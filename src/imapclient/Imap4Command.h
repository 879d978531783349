// Builds one IMAP command from its words and arguments, choosing for each argument the form
// its content needs, so that caller text can never end the command or start another:
//   atom     - printable ASCII without IMAP specials;
//   quoted   - printable ASCII otherwise, with " and \ escaped;
//   literal  - text holding CR, LF or 8-bit bytes ({n} CRLF, then the bytes once the server
//              asked for them);
//   refused  - text holding NUL, which no literal of IMAP4rev1 may carry.
// Protocol texts that the caller builds (sequence sets, item lists, flags, criteria) are
// sent as they are, but refused when they hold CR, LF or NUL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class Imap4Command {
 public:
  // words: "SELECT", "UID FETCH" and the like.
  explicit Imap4Command(std::string_view words);

  // atom, quoted string or literal; secret arguments are masked in the trace.
  Imap4Command& astring(std::string_view text, bool secret = false);
  // quoted string or literal (never an atom); refused where a literal is not allowed.
  Imap4Command& string(std::string_view text, bool literalAllowed = true);
  // NIL for a missing value, else as string().
  Imap4Command& nstring(const char* text);
  // A mailbox name in UTF-8: modified UTF-7, then quoted when it holds specials.
  Imap4Command& mailbox(std::string_view utf8);
  // Protocol text sent unchanged.
  Imap4Command& raw(std::string_view text);
  // A non-synchronising literal of size bytes (RFC 7888) whose bytes the caller writes
  // between the piece it ends and the next one.
  Imap4Command& streamedLiteral(std::uint64_t size);
  // A parenthesised list around the arguments added in between.
  Imap4Command& beginList();
  Imap4Command& endList();

  bool valid() const { return valid_; }
  // The pieces to write: each but the last ends with a literal's "{n}\r\n" and the next one
  // starts with that literal's bytes (a streamed literal's bytes go between the two); the
  // last ends with "\r\n". Call once, after the arguments, with the tag to put in front.
  std::vector<std::string> finish(const std::string& tag);
  // The command as it may appear in a trace (secrets masked, no final CRLF).
  const std::string& traceText() const { return trace_; }
  // Bytes of all pieces together.
  std::size_t size() const;

 private:
  void space();
  void literal(std::string_view text, bool secret);
  void quoted(std::string_view text, bool secret);

  std::vector<std::string> pieces_;
  std::string trace_;
  bool valid_ = true;
  bool finished_ = false;
  bool listOpened_ = false;  // the next argument follows "(" without a space
};

// The mailbox rule on its own: modified UTF-7, quoted when it holds a space, %, (, ), *, {,
// }, a double quote or a backslash; an empty name as "".
std::string imap4MailboxArgument(std::string_view utf8);

// IMAP4rev1 client with the ACL, ANNOTATEMORE and UIDPLUS extensions.
//
// Every operation writes one tagged command, reads every response up to the tagged reply
// into the response list, and returns 0 when the exchange took place or -1 on a failure of
// the client or the connection (errorCode() and friends tell which). Whether the server
// agreed is taggedStatus(): only IMAP4_TAGGED_OK means the command succeeded.
//
// Threads: every operation of one client is serialised by the client itself. cancel() and
// disconnect() may come from another thread while an operation waits on the network: they
// cancel that wait (code 4), and disconnect() then tears the connection down once the
// operation has returned.
//
// Arguments in UTF-8 (mailbox names) are sent in modified UTF-7; every caller text goes out
// as an atom, a quoted string or a literal as its content needs (see Imap4Command.h).
//
// Pipelining: sendUidFetch, sendUidSearch and the other send* operations put a command on the
// wire without waiting for its answer; collect() then reads the answers in the order the commands went out, one at a
// time, into the response list. A server answers such commands in order; a tagged reply to
// any other command than the oldest in flight leaves the connection out of step and closed.
// Every other operation first reads and drops the answers still owed.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imapclient/BufferedSocket.h"
#include "imapclient/ClientError.h"
#include "imapclient/Imap4Response.h"
#include "imapclient/Imap4ResponseReader.h"
#include "imapclient/StreamBuffer.h"

class Imap4Client;
class Imap4Command;

// Records the errors of every layer below in the owning client.
class Imap4ErrorHandler : public ErrorHandler {
 public:
  explicit Imap4ErrorHandler(Imap4Client* owner) : owner_(owner) {}
  void setError(std::int32_t code, std::int32_t systemError, const char* message) override;

 private:
  Imap4Client* owner_;
};

enum Imap4TaggedStatus {
  IMAP4_TAGGED_NONE = 0,  // no tagged reply to the last command (failure or continuation)
  IMAP4_TAGGED_OK = 1,
  IMAP4_TAGGED_NO = 2,
  IMAP4_TAGGED_BAD = 3,
};

class Imap4Client : private Imap4ResponseOwner {
 public:
  static constexpr int kBufferSize = 8192;
  static constexpr int kReadTimeout = 60;
  static constexpr int kWriteTimeout = 120;
  // The connection, the TLS handshake of connectTls and the server's greeting: a server that
  // takes longer to greet is one that does not answer.
  static constexpr int kConnectTimeout = 15;

  Imap4Client();
  virtual ~Imap4Client();
  Imap4Client(const Imap4Client&) = delete;
  Imap4Client& operator=(const Imap4Client&) = delete;

  // Connection. connectTls runs the TLS handshake right after connecting (implicit TLS).
  int connect(const char* host, int port);
  int connectTls(const char* host, int port);
  int starttls();
  // The handshake after the server accepted STARTTLS; on failure the connection is closed,
  // so nothing is ever sent in the clear after an attempt to protect it.
  int upgradeToTls(const char* serverName);
  // No LOGOUT is sent; call logout() first.
  void disconnect();
  // Ends the current or next network wait with code 4; from any thread.
  void cancel();
  // True once connect reached the server, until disconnect or until a read or write on the
  // connection failed (a time-out included) or a TLS upgrade failed: no command can go out
  // on such a connection.
  bool isConnected() const;

  void setTrace(bool on);
  // Seconds; apply from the next connect. The connect time-out bounds each wait of connect and
  // connectTls, up to the greeting; the others the waits of the commands.
  void setTimeouts(int readSeconds, int writeSeconds);
  void setConnectTimeout(int seconds);
  // Whole seconds that the operation under way has waited for the server without a byte coming
  // or going; 0 while none waits. From any thread.
  int silentSeconds() const;
  // Bytes moved over all of this client's connections so far (see SocketImpl::bytesMoved): a
  // reader that sees it grow knows the server is working with it. From any thread.
  std::uint64_t bytesMoved() const;
  // Certificate check and extra trust anchors (PEM) of the next TLS handshakes; without a
  // call the process-wide defaults apply.
  // Where the messages of FETCH answers from `from` bytes on are kept, each at most maxBytes
  // (see Imap4ResponseReader); the spool is not owned and must outlive the client's use of it.
  void setLiteralSpool(Imap4LiteralSpool* spool, std::uint64_t from, std::uint64_t maxBytes);
  void setVerifyCertificate(bool verify);
  void setCaFile(const std::string& path);

  std::int32_t errorCode() const;
  std::int32_t systemError() const;
  std::string errorMessage() const;

  // Responses of the last command. The pointers stay valid until the next operation.
  int numResponses() const;
  Imap4Response* response(int index) const;
  // Hands the responses of the last command over to the caller, who may keep them past the
  // next operation; the client's list is empty afterwards, taggedStatus() stays.
  std::vector<std::unique_ptr<Imap4Response>> takeResponses();
  // First response with this name (compared without regard to case), or null.
  Imap4Response* findResponse(const char* name) const;

  // How the last command ended, and the text and response code of its tagged reply.
  Imap4TaggedStatus taggedStatus() const;
  std::string taggedText() const;
  std::string taggedResponseCode() const;
  // The last tag sent (1, 2, 3 ... over the life of the client).
  int lastTag() const;

  // The mailbox that the last SELECT on this connection opened: a number that stands for that
  // selection when mailbox (UTF-8, as given to select) is still selected, else 0. A failed
  // SELECT, DELETE, RENAME, LOGOUT and the end of the connection end the selection.
  std::uint64_t selection(const char* mailbox) const;
  // Whether mailbox is the one that the connection's last SELECT opened and an UNSELECT then
  // left: it was there. Ends as a selection ends, with the next SELECT and with
  // forgetUnselected().
  bool unselected(const char* mailbox) const;
  void forgetUnselected();

  // Login.
  int login(const char* user, const char* password);
  int authenticatePlain(const char* user, const char* password);
  int authenticateCramMd5(const char* user, const char* password);
  // Only inside TLS: on a plain connection code 3 and nothing is sent.
  int authenticateNtlm(const char* user, const char* password);
  int capability();
  int logout();

  // Mailboxes (UTF-8 names).
  int select(const char* mailbox);
  // UNSELECT (RFC 3691): leaves the selected mailbox without expunging it; only where the
  // server offers it.
  bool canUnselect() const;
  int unselect();
  int create(const char* mailbox);
  int deleteMailbox(const char* mailbox);
  int subscribe(const char* mailbox);
  int unsubscribe(const char* mailbox);
  int rename(const char* oldName, const char* newName);
  // The reference is a mailbox name in UTF-8 (null, "" or the two characters "" for none),
  // sent by the mailbox rule like the pattern (wildcards keep their meaning inside quotes).
  int list(const char* reference, const char* pattern);
  int lsub(const char* reference, const char* pattern);
  int expunge();

  // Messages. Sets, items, criteria and values are protocol text, sent as they are.
  int uidFetch(const char* set, const char* items);
  int uidFetchUid(std::uint32_t uid, const char* items);
  int uidFetchRange(std::uint32_t first, std::uint32_t last, const char* items);
  int uidStore(const char* set, const char* item, const char* value);
  int uidStoreUid(std::uint32_t uid, const char* item, const char* value);
  int uidSearch(const char* charset, const char* criteria);
  int uidExpunge(const char* set);

  // Pipelining (see above): 0 once the command went out, -1 when it could not.
  int sendUidFetch(const char* set, const char* items);
  int sendUidSearch(const char* charset, const char* criteria);
  int sendMyRights(const char* mailbox);
  int sendGetAcl(const char* mailbox);
  int sendGetAnnotation(const char* mailbox, const char* entry, const char* attribute);
  // Reads the answer of the oldest command in flight; 0 or -1, and the response list and
  // taggedStatus() as after the plain call.
  int collect();
  // Commands sent whose answers are not read yet.
  int inFlight() const;
  // flags: a parenthesised flag list or null; date: an INTERNALDATE text or null.
  int append(const char* mailbox, const char* flags, const char* date, StreamBuffer* stream);
  int appendText(const char* mailbox, const char* flags, const char* date, const char* text);
  // Several messages in one APPEND (RFC 3502), which the server stores all or none of; only
  // where it offers MULTIAPPEND and LITERAL+.
  struct AppendPart {
    const char* flags;  // as append()'s
    const char* date;
    StreamBuffer* stream;
  };
  bool canAppendMany() const;
  int appendMany(const char* mailbox, const std::vector<AppendPart>& parts);

  // Annotations (ANNOTATEMORE) and rights (ACL).
  int getAnnotation(const char* mailbox, const char* entry, const char* attribute);
  // A null value is sent as NIL (removes the annotation).
  int setAnnotation(const char* mailbox, const char* entry, const char* attribute,
                    const char* value);
  int getAcl(const char* mailbox);
  int myRights(const char* mailbox);
  int setAcl(const char* mailbox, const char* identifier, const char* rights);
  int deleteAcl(const char* mailbox, const char* identifier);

 private:
  friend class Imap4ErrorHandler;

  void addResponse(std::unique_ptr<Imap4Response> response) override;
  std::int32_t ownerErrorCode() const override { return error_.code(); }

  int connectLocked(const char* host, int port, bool tls);
  void disconnectLocked();
  void clearResponses();
  // Records code 3 "Bad parameter"; -1.
  int badParameter();
  bool checkConnected();
  // Writes the command (waiting for the server's "+" before each literal) and reads the
  // responses; 0 or -1.
  int run(Imap4Command& command);
  // The start of run: a fresh tag, the command's pieces (the line, and one more for each
  // literal), traced; 0 or -1.
  int begin(Imap4Command& command, std::vector<std::string>* pieces);
  // Writes a command that carries no literal and leaves its answer in flight.
  int send(Imap4Command& command);
  // Reads and drops the answers still in flight; 0 or -1.
  int drain();
  // UID FETCH and UID SEARCH, answered at once or left in flight.
  int fetchCommand(const char* set, const char* items, bool inFlight);
  int searchCommand(const char* charset, const char* criteria, bool inFlight);
  int runSimple(const char* words, const char* mailbox, bool inFlight = false);
  int annotationCommand(const char* mailbox, const char* entry, const char* attribute, bool inFlight);
  int writeAll(const void* data, std::size_t length);
  int untaggedLine(const std::string& text, bool secret);
  int readAndSettle();
  int sendLiteral(StreamBuffer* stream, std::int64_t size);
  // The bytes alone; the connection is given up when the stream ends short.
  int writeLiteral(StreamBuffer* stream, std::int64_t size);
  Imap4Response* findContinuation(bool remove);
  void trace(const std::string& text);

  mutable std::recursive_mutex mutex_;  // serialises operations
  mutable std::mutex streamMutex_;      // guards stream_ against cancel() from other threads
  Imap4ErrorHandler handler_{this};
  std::unique_ptr<BufferedSocket> stream_;
  std::uint64_t movedBefore_ = 0;  // over the connections before stream_; under streamMutex_
  bool trace_ = false;
  Imap4LiteralSpool* spool_ = nullptr;
  std::uint64_t spoolFrom_ = 0;
  std::uint64_t spoolMaxBytes_ = 0;
  bool connected_ = false;
  int readTimeout_ = kReadTimeout;
  int writeTimeout_ = kWriteTimeout;
  int connectTimeout_ = kConnectTimeout;
  int verify_ = -1;  // -1: process default
  std::string caFile_;
  bool caFileSet_ = false;
  std::vector<char> buffer_;
  ErrorTriple error_;
  std::unique_ptr<Imap4ResponseReader> reader_;
  int tagCounter_ = 0;
  std::string currentTag_;
  std::vector<std::unique_ptr<Imap4Response>> responses_;
  Imap4TaggedStatus taggedStatus_ = IMAP4_TAGGED_NONE;
  std::deque<std::string> inFlight_;  // tags of the commands sent and not yet answered
  std::string selected_;
  std::string unselected_;
  std::uint64_t selectionCounter_ = 0;
  bool literalPlus_ = false;  // the server takes literals without waiting (RFC 7888)
  bool multiAppend_ = false;  // and several messages in one APPEND (RFC 3502)
  bool unselect_ = false;     // UNSELECT (RFC 3691)
};

/*
 * Records on a message which process is sending it, and finds the marks whose process has ended.
 * Own takes this process's id and start tick, WriteSendingMark stores them as the text "group pid
 * started" with a separate time property, and ReadSendingMark parses that text back. SenderRuns
 * compares the stored start tick with the one the id has now. CutShortSends reads the mark of each
 * marked Outbox message and turns each one whose sender no longer runs into a line from
 * CutShortText.
 */
#include "Pelmora/store/SendingMarks.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>

#include "MapiWrapper/MapiHolders.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/codepage.h"
#include "platform/win/time.h"

namespace {

// A process's start in clock ticks since boot (field 22 of its stat line); 0 when it runs no
// more. With the id it names one process: an id taken again later starts at another tick.
unsigned long long ProcessStart(long long pid) {
  if (pid <= 0) return 0;
  // When the process is gone there is no stat file: the stream fails, line stays empty and the
  // rfind below gives npos, so the result is 0.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in brackets may hold blanks and brackets of its own.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  unsigned long long start = 0;
  // Fields 3 to 22 after the name: the state, 18 numbers skipped, the start.
  if (std::sscanf(line.c_str() + close + 1,
                  " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                  &start) != 2)
    return 0;
  // A zombie has ended but still has its stat line, so it counts as not running.
  return state == 'Z' ? 0 : start;
}

constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;

}  // namespace

SendingMark SendingMark::Own(LONG group) {
  SendingMark mark;
  mark.group = group;
  mark.pid = ::getpid();
  // When this process's own stat line cannot be read, started is 0 and SenderRuns reports even
  // this process's own mark as not running.
  mark.started = ProcessStart(mark.pid);
  GetSystemTimeAsFileTime(&mark.at);
  return mark;
}

// Example: a mark with pid 4120 and start 88231 no longer runs once 4120 has ended, or once 4120
// is another process whose start is 90110.
bool SendingMark::SenderRuns() const { return pid > 0 && started != 0 && ProcessStart(pid) == started; }

std::optional<SendingMark> ReadSendingMark(IMessage* message) {
  IMessagePtr m(message);
  const std::string text = m.GetStringPropNoThrow(PR_IMAPSTORE_SMTP_SENDING);
  SendingMark mark;
  // Fewer than three parsed numbers count as no mark. The time property is optional, and when it
  // is absent at stays zero.
  if (text.empty() || std::sscanf(text.c_str(), "%d %lld %llu", &mark.group, &mark.pid, &mark.started) != 3)
    return std::nullopt;
  CMapiBuffer at;
  if (SUCCEEDED(HrGetOneProp(message, PR_IMAPSTORE_SMTP_SENDING_TIME, at.OutProp()))) mark.at = at->Value.ft;
  return mark;
}

void WriteSendingMark(IMessage* message, const SendingMark& mark) {
  char text[64];
  // 64 bytes hold the longest form: numbers of at most 11, 20 and 20 characters, two blanks and
  // the zero byte.
  std::snprintf(text, sizeof text, "%d %lld %llu", static_cast<int>(mark.group), mark.pid, mark.started);
  IMessagePtr m(message);
  m.SetStringProp(PR_IMAPSTORE_SMTP_SENDING, text);
  SPropValue at{};
  at.ulPropTag = PR_IMAPSTORE_SMTP_SENDING_TIME;
  at.Value.ft = mark.at;
  if (HRESULT hr = HrSetOneProp(message, &at); FAILED(hr)) throw CMAPIException(hr, nullptr);
}

void ClearSendingMark(IMessage* message) {
  SizedSPropTagArray(2, marks) = {2, {PR_IMAPSTORE_SMTP_SENDING, PR_IMAPSTORE_SMTP_SENDING_TIME}};
  // No problem array is asked for, so only a failure of the whole call throws.
  if (HRESULT hr = message->DeleteProps(reinterpret_cast<LPSPropTagArray>(&marks), nullptr); FAILED(hr))
    throw CMAPIException(hr, nullptr);
}

std::string CutShortText(const std::string& subject, const FILETIME& at) {
  // FILETIME counts 100-nanosecond ticks, so subtracting kUnixEpochTicks and dividing by
  // 10,000,000 gives the seconds that time_t counts.
  const std::time_t when = static_cast<std::time_t>((FileTimeToTicks(at) - kUnixEpochTicks) / 10000000);
  const std::time_t now = std::time(nullptr);
  std::tm local{}, today{};
  localtime_r(&when, &local);
  localtime_r(&now, &today);
  char time[48];
  if (local.tm_year == today.tm_year && local.tm_yday == today.tm_yday)
    std::strftime(time, sizeof time, "at %H:%M", &local);
  else
    std::strftime(time, sizeof time, "on %Y-%m-%d at %H:%M", &local);
  return "sending \"" + subject + "\" was cut short " + time +
         "; the server may or may not have taken it; submit it again to send it";
}

std::vector<std::string> CutShortSends(IMsgStore* inner) {
  std::vector<std::string> out;
  if (!inner) return out;
  CMapiBuffer outboxId;
  ComPtr<IMAPIFolder> outbox;
  ULONG type = 0;
  // The || stops before OpenEntry when the property could not be read, so outboxId is never used
  // unset. Either failure gives an empty list.
  if (FAILED(HrGetOneProp(inner, PR_IPM_OUTBOX_ENTRYID, outboxId.OutProp())) ||
      FAILED(inner->OpenEntry(outboxId->Value.bin.cb, reinterpret_cast<LPENTRYID>(outboxId->Value.bin.lpb),
                              &IID_IMAPIFolder, MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(outbox.Out()))))
    return out;
  ComPtr<IMAPITable> contents;
  if (FAILED(outbox->GetContentsTable(0, contents.Out()))) return out;
  CMapiRowSet rows(QueryAllRows(contents.get(), {PR_ENTRYID, PR_IMAPSTORE_SMTP_SENDING}));
  for (ULONG i = 0; i < rows.Count(); ++i) {
    const SPropValue* v = rows.rows->aRow[i].lpProps;
    // A message without the mark has an error tag in the second column, so it is skipped without
    // being opened.
    if (PROP_TYPE(v[0].ulPropTag) != PT_BINARY || v[1].ulPropTag != PR_IMAPSTORE_SMTP_SENDING) continue;
    ComPtr<IMessage> message;
    if (FAILED(outbox->OpenEntry(v[0].Value.bin.cb, reinterpret_cast<LPENTRYID>(v[0].Value.bin.lpb), &IID_IMessage,
                                 MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(message.Out()))))
      continue;
    std::optional<SendingMark> mark = ReadSendingMark(message.get());
    // A mark that cannot be parsed is not reported, and neither is one whose sender still runs and
    // may be sending right now.
    if (!mark || mark->SenderRuns()) continue;
    out.push_back(CutShortText(IMessagePtr(message.get()).GetTextUtf8NoThrow(PR_SUBJECT), mark->at));
  }
  return out;
}

// The control requests served over the rule registry: hello, status, show, add, set, enable, disable,
// delete, clear, reload.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ControlServer.h"

namespace control {

/// What a reload did.
struct ReloadResult {
    std::int32_t Kept = 0;     // rules found unchanged: their pairs and connections go on
    std::int32_t Changed = 0;  // rules changed but not in their sockets: changed in place, connections kept
    std::int32_t Started = 0;  // new rules, and rules whose sockets changed: started by the next pass
    std::int32_t Stopped = 0;  // rules gone or whose sockets changed: their pairs stopped
};

/// Reads App.ini again and brings Rules in line with it: a stored rule equal in every field to a running one
/// keeps that one (its pair, connections and counters), others are added, and rules no longer stored are
/// removed and stopped. The registry takes the file's order. Journals one line with the counts, and the
/// stored rules' red lines as loading gives them. A file that is missing, cannot be read or cannot be read
/// to its end changes nothing: one red line says why, and Exception is raised with the reason in English.
/// Main thread only.
ReloadResult ReloadSettings();

/// Serves requests on the main thread over Rules and the settings file. Every change is saved at once.
class ServiceEngine : public IControlHandler {
public:
    Json Handle(const Request& request) override;
    /// "status" is written straight into text (every rule by AppendRuleJson): with thousands of rules it
    /// is the largest answer.
    std::string HandleLine(const Request& request) override;
    /// "status" as a stream, written a few rules at a time as the client reads it.
    std::unique_ptr<AnswerStream> StreamAnswer(const Request& request) override;
    void Journal(const std::string& text) override;
    RuleRef DescribeRule(std::uint32_t id) override;

    /// One request of the protocol: its name; either its handler, which builds the answer as a document,
    /// or the one that writes its answer straight into text; and whether it changes what App.ini keeps
    /// (then the settings are saved once it has been served, unless its answer says "unchanged").
    struct RequestEntry {
        const char* Name;
        Json (ServiceEngine::*Serve)(const Request&);
        std::string (ServiceEngine::*Write)(const Request&);
        bool ChangesState;
    };
    /// The entry of a request's name, null for a name the engine does not serve ("journal" is the control
    /// server's own: it streams).
    static const RequestEntry* FindRequest(std::string_view name);

    /// What "hello" reports as the program's version.
    std::string Version = "0";
    /// When the process started (seconds since 1970), so a client can tell a restarted service.
    std::int64_t Started = 0;
    /// What runs the rules, as "hello" reports it: "service", or "window" for a window that serves the
    /// socket (its rules stop when it closes, and a window attached to it then takes them over).
    std::string Runner = "service";

private:
    static const RequestEntry Requests[];

    Json Hello(const Request& request);
    std::string StatusLine(const Request& request);
    std::string ShowLine(const Request& request);
    Json Add(const Request& request);
    Json Set(const Request& request);
    Json Enable(const Request& request);
    Json Disable(const Request& request);
    Json Switch(const Request& request, bool disabled);
    Json Delete(const Request& request);
    Json Clear(const Request& request);
    Json Reload(const Request& request);
};

}  // namespace control

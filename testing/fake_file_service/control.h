// The control lines of the fake file service: one JSON object a line, each an edit made
// as another client, a fault for the next calls of a method, or a change of the
// service's state; each answered with one JSON line. Used by the fake-file-service
// program on its standard input; any thread, one line at a time.
//
//   {"write": "dir/a.txt", "text": "hello"}       write a file (folders made as needed);
//   {"write": "b.bin", "base64": "AAEC"}          "base64" for any bytes
//   {"mkdir": "dir/sub"}   {"remove": "dir"}   {"rename": "dir/a.txt", "to": "a.txt"}
//   {"apply": {...}}                              an ApplyEditsRequest in protobuf JSON
//   {"fault": {"method": "ApplyEdits", "code": 14, "message": "busy",
//              "metadata": {"retry-after": "5"}, "apply": false, "delay_ms": 0,
//              "silence": false, "headers": false, "times": 1,
//              "short_created": false}}               (applied, last created node id left out)
//   {"expire": "scopes"}   {"expire": "revisions"}   {"expire": "leases"}
//   {"expire": "sends"}                           scopes, for changing requests only
//   {"node": "dir/a.txt"}                         the node id at a path, as "node_id"
//   {"content": "dir/a.txt"}                      the path byte URL of a file's whole content on
//                                                 the service's origin, as "path"
//   {"listed": "dir", "base64": "..."}            later listings of the folder also carry
//                                                 these Entry bytes, taken as they are
//   {"put_fault": {"status": 503, "code": "unavailable", "message": "busy", "times": 1}}
//                                                 the next part PUTs refused, nothing stored
//   {"quota": 1000}   {"quota": null}   {"cut_log": true}   {"token": "new-token"}
//   {"calls": true}                               the calls received so far, counted by
//                                                 method name ("ListDirectory": 3, ...), as "calls"
//   {"byte_requests": true}                       the paths of the storage GETs and PUTs so far,
//                                                 as "gets" and "puts"
//
// Answers: {"ok": true, "repo_seq": N, "revision_id": "...", "node_id": "..."} (the
// last two after an edit that made them) or {"ok": false, "error": "..."}.
#pragma once

#include <string>
#include <string_view>

#include "fake_file_service.h"

namespace fake_file_service {

// Runs one control line against `service` (which has a model) and returns its answer line.
std::string control(FakeFileService& service, std::string_view line);

}  // namespace fake_file_service

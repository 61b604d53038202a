// The write step shared by the plan and IPv6 pool pages: save a valid model form into the staff
// member's Organization (whatever was posted), re-sync its RADIUS rows when the record has
// any, and record the audit entry with its one-line summary, all in one transaction.
#pragma once

#include <glue/glue.hpp>

namespace subscribers_pages {

// Reached through their modules at each call, so the host and tests can patch their functions.
inline glue::Lazy record{"apps.audit.record"};
inline glue::Lazy changes{"apps.audit.changes"};

// `before` is the record's snapshot for an edit, or None for a new record; `event` is the audit
// event ("plan.created"), `kind` the summary's kind ("plan", "IPv6 pool"). Returns the saved
// record once the transaction has committed.
inline py::object save_audited(py::handle request, py::handle org, py::handle form, const char* kind,
                               const char* event, py::handle before, bool sync_to_radius) {
    return glue::atomic([&] {
        py::object saved = form.attr("save")("commit"_a = false);
        saved.attr("organization") = org;
        saved.attr("save")();
        if (sync_to_radius) saved.attr("sync_to_radius")();
        py::object labels = record.attr("labels_of")(form);
        py::object name = saved.attr("name");
        py::object rows, summary;
        if (before.is_none()) {
            rows = record.attr("initial")(saved, labels);
            summary = changes.attr("summary")(kind, name, py::list(), "created"_a = true);
        } else {
            rows = record.attr("changed")(before, saved, labels);
            summary = changes.attr("summary")(kind, name, rows);
        }
        record.attr("record")(request, org, event, name, summary, rows);
        return saved;
    });
}

}  // namespace subscribers_pages

/*
 * Serves the web pages' shared steps: finding the request's organization, listing its rows, saving
 * a form for an owner, and recording what changed. The audited writes each run in one atomic call,
 * in a fixed order: write the row, sync, then build and send the audit record through audit.
 * save_form sets the owner for them, and initial_rows supplies the recorder's rows for both adding
 * and removing an attribute.
 */
#include <glue/pages.hpp>

using namespace pybind11::literals;

namespace glue::pages {

namespace {
Lazy Http404{"django.http:Http404"};
Lazy render{"django.shortcuts:render"};
Late get_organization{"apps.accounts.permissions:get_organization"};
Late record{"apps.audit.record"};
Late changes{"apps.audit.changes"};

// Without an organization the result is a plain empty list, not a query set, so callers may loop
// over it but not filter it further.
py::object rows_of(py::handle model, py::handle org) {
    if (org.is_none()) return py::list();
    return objects(model).attr("filter")("organization"_a = org);
}
}  // namespace

py::object organization_or_404(py::handle request) {
    py::object org = get_organization(request);
    if (org.is_none()) raise(Http404, "No organization.");
    return org;
}

// `rows` is the context key for the listed rows. Unlike organization_or_404, a missing
// organization still renders the page, with None and an empty list.
py::object list_page(py::handle request, const char* template_name, const char* rows, py::handle model) {
    py::object org = get_organization(request);
    py::dict context;
    context["organization"] = org;
    context[rows] = rows_of(model, org);
    return render(request, template_name, context);
}

// commit=False yields the unsaved object, so the owner is in place before the first write to the
// database.
py::object save_form(py::handle form, const char* field, py::handle owner) {
    py::object saved = form.attr("save")("commit"_a = false);
    saved.attr(field) = owner;
    saved.attr("save")();
    return saved;
}

void audit(py::handle request, py::handle org, py::handle event, py::handle target, py::handle summary,
           py::handle rows) {
    // None means "no rows given" and leaves the argument out, so the recorder's own default
    // applies; an empty list is still passed on.
    if (rows.is_none())
        record.attr("record")(request, org, event, target, summary);
    else
        record.attr("record")(request, org, event, target, summary, rows);
}

// `before` is None for a new object. Otherwise it must hold the state from ahead of the edit,
// since it is compared with the saved object.
py::object save_audited(py::handle request, py::handle org, py::handle form, const Audit& audit_of, py::handle before,
                        bool sync_to_radius) {
    return atomic([&] {
        py::object saved = save_form(form, "organization", org);
        if (sync_to_radius) saved.attr("sync_to_radius")();
        py::object rec = record.get();
        py::object labels = rec.attr("labels_of")(form);
        py::object name = saved.attr("name");
        py::object rows, summary;
        if (before.is_none()) {
            rows = rec.attr("initial")(saved, labels);
            // A creation's summary gets an empty list and the created flag; its initial rows go to
            // the audit record alone.
            summary = changes.attr("summary")(audit_of.kind, name, py::list(), "created"_a = true);
        } else {
            rows = rec.attr("changed")(before, saved, labels);
            summary = changes.attr("summary")(audit_of.kind, name, rows);
        }
        audit(request, org, py::str(audit_of.event), name, summary, rows);
        return saved;
    });
}

namespace {
// The recorder's rows of a new attribute row, limited to `only` when given.
py::object initial_rows(py::handle row, py::handle only) {
    if (only.is_none()) return record.attr("initial")(row);
    return record.attr("initial")(row, "only"_a = only);
}
}  // namespace

py::object add_attribute(py::handle request, py::handle org, py::handle owner, py::handle form,
                         const char* owner_field, py::handle target, py::handle only) {
    return atomic([&] {
        py::object row = save_form(form, owner_field, owner);
        owner.attr("sync_to_radius")();
        audit(request, org, pct("%s.attribute_added", owner_field), target,
              pct("Added attribute %s to %s %s", row.attr("attribute"), owner_field, target), initial_rows(row, only));
        return row;
    });
}

void remove_attribute(py::handle request, py::handle org, py::handle owner, py::handle row,
                      const char* owner_field, py::handle target, py::handle only) {
    atomic([&] {
        // Taken before the delete, while the row is still complete; Django clears the primary key
        // of a deleted instance.
        py::object rows = initial_rows(row, only);
        row.attr("delete")();
        owner.attr("sync_to_radius")();
        py::list removal;
        // Moves the value from the new side to the old side: ("Rate", "", "10M") becomes ["Rate",
        // "10M", ""].
        for (py::handle r : rows) {
            py::list moved;
            moved.append(item(r, 0));
            moved.append(item(r, 2));
            moved.append(py::str(""));
            removal.append(moved);
        }
        audit(request, org, pct("%s.attribute_removed", owner_field), target,
              pct("Removed attribute %s from %s %s", row.attr("attribute"), owner_field, target), removal);
    });
}

void flash(py::handle request, py::handle outcome) {
    if (truthy(item(outcome, 0)))
        messages::success(request, item(outcome, 1));
    else
        messages::error(request, item(outcome, 1));
}

// ---------------------------------------------------------------------------------------------
// Pages of several parts

py::object organization_or_404(py::handle request, py::handle getter) {
    // Here the caller's getter takes the place of get_organization; None from it leads to the same
    // 404.
    py::object org = getter(request);
    if (org.is_none()) raise(Http404, "No organization.");
    return org;
}

}  // namespace glue::pages

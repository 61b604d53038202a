// The shapes the staff pages share: the current Organization or 404, the list page, the form page
// flow (post, redirect, get), the action that only a POST carries out, the page that answers a POST
// on the spot, the saved form and the audited save, the extra attribute rows of a record, and the
// flash of an (ok, text) outcome.
//
//   py::object pool_create(py::object request) {
//       py::object org = glue::pages::organization_or_404(request);
//       return glue::pages::form_page(
//           request,
//           [&](py::object data) { return IPv6PoolForm(data, "organization"_a = org); },
//           [&](py::object form) {
//               py::object pool = glue::pages::save_audited(request, org, form, {"IPv6 pool", "ipv6pool.created"});
//               glue::messages::success(request, glue::pct("IPv6 pool \"%s\" created.", pool.attr("name")));
//               return redirect("ipv6-pool-list");
//           },
//           [&](py::object form) { return render(request, POOL_FORM, py::dict("form"_a = form)); });
//   }
#pragma once

#include <glue/glue.hpp>

namespace glue __attribute__((visibility("hidden"))) {
namespace pages {

// The signed-in staff member's current Organization (the host's get_organization), or Http404
// when there is none: a page that writes into an Organization has nowhere to write without one.
py::object organization_or_404(py::handle request);

// A list page: `template_name` rendered with the current Organization (the host's
// get_organization, None when there is none) and its rows of `model` under `rows` (an empty
// list without an Organization).
py::object list_page(py::handle request, const char* template_name, const char* rows, py::handle model);

// Post, redirect, get: on a POST the form made from request.POST is validated and, when valid,
// `valid(form)` answers (with its redirect); otherwise `show(form)` renders the form made from
// None (unbound) or the invalid bound one with its errors.
template <class Make, class Valid, class Show>
py::object form_page(py::handle request, Make&& make, Valid&& valid, Show&& show) {
    py::object form;
    if (is_post(request)) {
        form = make(py::object(request.attr("POST")));
        if (truthy(form.attr("is_valid")())) return valid(form);
    } else {
        form = make(py::object(py::none()));
    }
    return show(form);
}

// An action that only a POST carries out (a removal, a disconnect): `act()` runs on a POST and
// every request is answered with `back`, the redirect to the page the action belongs to. Any other
// method only gets the redirect: nothing is looked up or changed.
//   return pages::action(request, redirect("session-list"), [&] { ...; pages::flash(request, outcome); });
template <class Act>
py::object action(py::handle request, py::object back, Act&& act) {
    if (is_post(request)) act();
    return back;
}

// A page that answers a POST on the spot, with no redirect since it stores nothing (a check that
// shows its result): `answer(post)` runs on a POST with request.POST, then `show()` renders the
// page for every method.
template <class Answer, class Show>
py::object result_page(py::handle request, Answer&& answer, Show&& show) {
    if (is_post(request)) answer(py::object(request.attr("POST")));
    return show();
}

// The record of a valid model form with its `field` set to `owner` whatever was posted, saved:
// form.save(commit=False), the owner, save(). The field is "organization" for a record of the
// staff member's Organization, or the record a row belongs to ("plan" for a plan's attribute).
py::object save_form(py::handle form, const char* field, py::handle owner);

// The host's audit entry of a staff member's change, written through the open transaction:
// record(request, org, event, target, summary), with the change rows after them when given.
void audit(py::handle request, py::handle org, py::handle event, py::handle target, py::handle summary,
           py::handle rows = py::none());

struct Audit {
    const char* kind;   // the summary's kind: "plan", "IPv6 pool"
    const char* event;  // the audit event: "plan.created"
};

// Saves a valid model form into `org` (whatever was posted), re-syncs the record's RADIUS rows
// when `sync_to_radius`, and records the audit entry with its change rows and one-line summary,
// all in one transaction. `before` is the record's snapshot for an edit, None for a new record.
// Returns the saved record once the transaction has committed.
py::object save_audited(py::handle request, py::handle org, py::handle form, const Audit& audit,
                        py::handle before = py::none(), bool sync_to_radius = false);

// The extra RADIUS attribute rows that a record owns (a plan's PlanAttribute rows, a subscriber's
// SubscriberAttribute rows). `owner_field` is the row's field that names its owner and the owner's
// kind in the audit entries ("plan": the events "plan.attribute_added" and "plan.attribute_removed",
// the summaries "Added attribute Idle-Timeout to plan Home" and "Removed attribute Idle-Timeout
// from plan Home"); `target` is the entries' target (the plan's name). The change rows are the
// recorder's `initial` rows of the attribute row, of the fields in `only` when it is given.
//
// Adds the row of a valid attribute form to `owner` in one transaction with the owner's RADIUS
// re-sync and the audit entry; returns the saved row once the transaction has committed.
py::object add_attribute(py::handle request, py::handle org, py::handle owner, py::handle form,
                         const char* owner_field, py::handle target, py::handle only = py::none());
// Deletes `row` of `owner` in one transaction with the owner's RADIUS re-sync and the audit entry,
// whose change rows are removal rows: each value in the old column, the new one empty.
void remove_attribute(py::handle request, py::handle org, py::handle owner, py::handle row,
                      const char* owner_field, py::handle target, py::handle only = py::none());

// Shows an (ok, text) outcome as a success or an error message.
void flash(py::handle request, py::handle outcome);

// ---------------------------------------------------------------------------------------------
// Pages of several parts (the Organization settings page): each part posts back with its name
// in the `section` field, and a module may publish its own get_organization for tests to replace.

// organization_or_404 with the module's own get_organization (`getter`, a name it publishes).
py::object organization_or_404(py::handle request, py::handle getter);

// form_page for one form of a page of several parts: the form is bound to request.POST only when
// the POST is this part's (`posted`); otherwise it is made unbound and shown with the page.
template <class Make, class Valid, class Show>
py::object part_form_page(py::handle request, bool posted, Make&& make, Valid&& valid, Show&& show) {
    if (!posted) return show(make(py::object(py::none())));
    return form_page(request, std::forward<Make>(make), std::forward<Valid>(valid), std::forward<Show>(show));
}

}  // namespace pages
}  // namespace glue

// The shapes the staff pages share: the current Organization or 404, the list page, the form page
// flow (post, redirect, get), the audited save, and the flash of an (ok, text) outcome.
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

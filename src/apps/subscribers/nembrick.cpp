// The staff pages of voucher batches: list, create, detail with a count per state, the
// printable sheet and the CSV download. Every page works within the signed-in staff member's
// Organization, and only when that Organization has vouchers switched on; for anyone else the
// pages do not exist (404).
//
// The CSV gives codes and passwords exactly as stored (they are logins); the plan name, free
// staff text, goes through the audit CSV's formula guard so a spreadsheet never runs it.
#include <glue/glue.hpp>

namespace {

py::object M(const char* name) { return glue::here(name); }

void require_vouchers(py::object org) {
    if (!glue::truthy(org) || !glue::truthy(org.attr("vouchers_enabled")))
        glue::raise(M("Http404"), py::str("Vouchers are not enabled for this organization."));
}

// The opening steps of every page: the current Organization, and the guard.
py::object current_org(py::handle request) {
    py::object org = M("get_organization")(request);
    M("_require_vouchers")(org);
    return org;
}

py::object batch_of(py::handle org, py::handle pk) {
    return M("get_object_or_404")(M("VoucherBatch"), "pk"_a = pk, "organization"_a = org);
}

py::object batch_list(py::object request) {
    py::object org = current_org(request);
    py::object batches = glue::objects(M("VoucherBatch"))
                             .attr("filter")("organization"_a = org)
                             .attr("select_related")("plan")
                             .attr("order_by")("-created_at");
    return M("render")(request, "subscribers/voucher_batch_list.html",
                       py::dict("organization"_a = org, "batches"_a = batches));
}

py::object batch_create(py::object request) {
    py::object org = current_org(request);
    py::object Form = M("VoucherBatchForm");
    py::object form;
    if (glue::is_post(request)) {
        form = Form(request.attr("POST"), "organization"_a = org);
        if (glue::truthy(form.attr("is_valid")())) {
            py::object batch = form.attr("save")("commit"_a = false);
            batch.attr("organization") = org;
            batch.attr("save")();
            py::object made = batch.attr("generate")();
            py::size_t n = py::len(made);
            py::object name = batch.attr("name");
            M("audit").attr("record")(request, org, "voucher_batch.created", name,
                                      glue::pct("Created voucher batch %s (%d codes) on plan %s", name, n,
                                                batch.attr("plan").attr("name")));
            M("messages").attr("success")(request, glue::pct("Batch \"%s\" created with %d vouchers.", name, n));
            return M("redirect")("voucher-batch-detail", batch.attr("pk"));
        }
    } else {
        form = Form("organization"_a = org);
    }
    return M("render")(request, "subscribers/voucher_batch_form.html",
                       py::dict("form"_a = form, "organization"_a = org));
}

py::object batch_detail(py::object request, py::object pk) {
    py::object org = current_org(request);
    py::object batch = batch_of(org, pk);
    py::object vouchers = batch.attr("vouchers").attr("order_by")("code");
    py::dict counts, labels;
    for (py::handle choice : M("Voucher").attr("State").attr("choices")) {
        counts[choice[py::int_(1)]] = py::int_(0);
        labels[choice[py::int_(0)]] = choice[py::int_(1)];
    }
    // One pass over the query fills its cache; the page shows the same fetched list.
    for (py::handle v : vouchers) {
        py::object label = labels[v.attr("state")];
        counts[label] = py::object(counts[label]) + py::int_(1);
    }
    return M("render")(request, "subscribers/voucher_batch_detail.html",
                       py::dict("organization"_a = org, "batch"_a = batch, "vouchers"_a = vouchers,
                                "counts"_a = counts));
}

py::object sheet(py::object request, py::object pk) {
    py::object org = current_org(request);
    py::object batch = batch_of(org, pk);
    return M("render")(request, "subscribers/voucher_sheet.html",
                       py::dict("organization"_a = org, "batch"_a = batch,
                                "vouchers"_a = batch.attr("vouchers").attr("order_by")("code")));
}

py::object sheet_csv(py::object request, py::object pk) {
    py::object org = current_org(request);
    py::object batch = batch_of(org, pk);
    py::object response = M("HttpResponse")("content_type"_a = "text/csv");
    response[py::str("Content-Disposition")] =
        glue::pct("attachment; filename=\"%s\"", glue::pct("vouchers-batch-%s.csv", batch.attr("pk")));
    py::object writer = M("csv").attr("writer")(response);
    writer.attr("writerow")(py::make_tuple("code", "password", "plan", "state"));
    py::object plan = glue::late("apps.audit.changes:csv_cell")(batch.attr("plan").attr("name"));
    for (py::handle v : batch.attr("vouchers").attr("order_by")("code"))
        writer.attr("writerow")(py::make_tuple(v.attr("code"), v.attr("password"), plan, v.attr("state")));
    return response;
}

}  // namespace

#include <glue/module.hpp>

GLUE_MODULE(m) {
    m.attr("messages") = glue::resolve("django.contrib.messages");
    m.attr("login_required") = glue::resolve("django.contrib.auth.decorators:login_required");
    m.attr("Http404") = glue::resolve("django.http:Http404");
    m.attr("HttpResponse") = glue::resolve("django.http:HttpResponse");
    m.attr("get_object_or_404") = glue::resolve("django.shortcuts:get_object_or_404");
    m.attr("redirect") = glue::resolve("django.shortcuts:redirect");
    m.attr("render") = glue::resolve("django.shortcuts:render");
    m.attr("csv") = glue::resolve("csv");
    m.attr("get_organization") = glue::resolve("apps.accounts.permissions:get_organization");
    m.attr("write_required") = glue::resolve("apps.accounts.permissions:write_required");
    m.attr("audit") = glue::resolve("apps.audit.record");
    m.attr("Voucher") = glue::resolve("apps.subscribers.models:Voucher");
    m.attr("VoucherBatch") = glue::resolve("apps.subscribers.models:VoucherBatch");
    m.attr("VoucherBatchForm") = glue::resolve("apps.subscribers.forms:VoucherBatchForm");

    m.def("_require_vouchers", &require_vouchers, "org"_a,
          "None for an Organization with vouchers on; otherwise Http404.");
    py::object login_required = m.attr("login_required");
    glue::def_decorated(m, "voucher_batch_list", {login_required}, &batch_list, "request"_a);
    glue::def_decorated(m, "voucher_batch_create", {m.attr("write_required")}, &batch_create, "request"_a);
    glue::def_decorated(m, "voucher_batch_detail", {login_required}, &batch_detail, "request"_a, "pk"_a);
    glue::def_decorated(m, "voucher_sheet", {login_required}, &sheet, "request"_a, "pk"_a);
    glue::def_decorated(m, "voucher_sheet_csv", {login_required}, &sheet_csv, "request"_a, "pk"_a);
}

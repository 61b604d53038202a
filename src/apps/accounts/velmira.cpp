// The Organization settings page of an Organization's owners: the feature flags, the mail
// settings with a test mail, the API keys and a manual backup request, plus the two forms and
// the mail save the page uses.
//
// One handler serves every part of the page; each part posts back with its name in `section`.
// Saves commit together with their audit entry, and log lines are written after the commit.
// The host's modules (audit recorder, mail, secrets, key facility) are looked up at each use, so
// the host and tests can replace their functions; the key facility and get_organization are names
// of this module as well, which tests replace.
#include <glue/glue.hpp>
#include <glue/module.hpp>
#include <glue/pages.hpp>

#include "core/mail/mail.hpp"
#include "core/net/names.hpp"
#include "core/settings/settings.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace {
using namespace pybind11::literals;
namespace text = core::settings;

// Framework and standard library.
glue::Lazy Form{"django.forms:Form"};
glue::Lazy ModelForm{"django.forms:ModelForm"};
glue::Lazy ChoiceField{"django.forms:ChoiceField"};
glue::Lazy CharField{"django.forms:CharField"};
glue::Lazy EmailField{"django.forms:EmailField"};
glue::Lazy IntegerField{"django.forms:IntegerField"};
glue::Lazy PasswordInput{"django.forms:PasswordInput"};
glue::Lazy ValidationError{"django.core.exceptions:ValidationError"};
glue::Lazy redirect{"django.shortcuts:redirect"};
glue::Lazy render{"django.shortcuts:render"};
glue::Lazy reverse{"django.urls:reverse"};
glue::Lazy add_never_cache_headers{"django.utils.cache:add_never_cache_headers"};
glue::Lazy getLogger{"logging:getLogger"};
glue::Lazy re_compile{"re:compile"};
glue::Lazy make_slice{"builtins:slice"};
glue::Lazy dict_of{"builtins:dict"};
glue::Lazy settings{"django.conf:settings"};
glue::Lazy environ{"os:environ"};
glue::Lazy timedelta{"datetime:timedelta"};
glue::Lazy Q{"django.db.models:Q"};
// Read at each call: the clocks, and the file opener (a test stands in for it).
glue::Late now_seconds{"time:time"};
glue::Late now_of{"django.utils.timezone:now"};
glue::Late open_file{"builtins:open"};
// Published (the table in GLUE_MODULE) and read at each use, so tests can replace them.
glue::Late get_organization{":get_organization"};
glue::Late api_keys{":api_keys"};
// The host and the other modules.
glue::Late C{"apps.audit.changes"};
glue::Late audit{"apps.audit.record"};
glue::Late ApiKey{"apps.api.models:ApiKey"};
glue::Late mail{"apps.accounts.mail"};
glue::Late trenwick{"apps.accounts.trenwick"};
glue::Late secrets{"apps.accounts.secrets"};
glue::Late BackupRun{"apps.accounts.models:BackupRun"};
glue::Late MailSettings{"apps.accounts.models:MailSettings"};
glue::Late Organization{"apps.accounts.models:Organization"};
glue::Late owner_required{"apps.accounts.permissions:owner_required"};
glue::Late hash_key{"apps.api.keys:hash_key"};
glue::Late AuditEvent{"apps.audit.models:AuditEvent"};
// This module's own names.
glue::Late log{":log"};
glue::Late HOSTNAME{":HOSTNAME"};
glue::Late OrganizationSettingsForm{":OrganizationSettingsForm"};
glue::Late MailSettingsForm{":MailSettingsForm"};
// The handler reaches these helpers through the module's own names, not by calling the C++
// functions directly, so whatever the module holds under a name is what runs. A name here and its
// m.def at the end must stay the same text, or the lookup finds nothing.
glue::Late mail_initial{":_mail_initial"};
glue::Late ignored_own_details{":_ignored_own_details"};
glue::Late save_mail{":_save_mail"};
glue::Late test_email{":_test_email"};
glue::Lazy MailSettingsFormClass;

const char* const TEMPLATE = "accounts/organization_settings.html";
const char* const PAGE = "organization-settings";
const char* const DEFAULT_BACKUP_REQUEST = "/var/lib/quorvane/backup-request";

// The five flags of the settings form, in its field order, with their labels.
constexpr std::pair<const char*, const char*> kFlags[] = {
    {"apply_to_live_sessions", "Act on people who are online"},
    {"portal_enabled", "Customer portal"},
    {"usage_alerts_enabled", "Usage alerts"},
    {"vouchers_enabled", "Vouchers / hotspot"},
    {"require_2fa", "Require two-factor authentication"},
};

// `mapping.get(key)`
py::object get(py::handle mapping, const char* key) { return mapping.attr("get")(key); }

// Missing or empty: None or the empty text.
bool missing(py::handle value) { return value.is_none() || glue::eq(value, py::str("")); }

// The type is tested before the comparison, so None or any value that is not text is simply false.
// The handler relies on this: on a GET the section is None and every test for a named part fails.
bool is_text(py::handle value, const char* s) { return PyUnicode_Check(value.ptr()) && glue::eq(value, py::str(s)); }

py::object username_of(py::handle request) { return request.attr("user").attr("username"); }

// The labels of the rows, each wholly in lower case, joined by ", ".
py::str labels_text(py::handle rows) {
    // Item 0 of a row is taken as its label. Rows labelled "Customer portal" and "Usage alerts"
    // give "customer portal, usage alerts"; no rows give the empty text, which is why the callers
    // also tell the summary whether there were rows at all.
    py::list labels;
    for (py::handle row : rows) labels.append(py::str(glue::item(row, 0)).attr("lower")());
    return py::str(", ").attr("join")(labels);
}

// ---------------------------------------------------------------------------------------------
// MailSettingsForm

py::object mail_form_init(py::object self, py::args args, py::kwargs kwargs) {
    // The keyword has to leave kwargs before the base class sees them: Django's Form does not know
    // it and would raise a TypeError. A form made without it counts as having no saved password.
    py::object saved = kwargs.contains("has_saved_password") ? kwargs.attr("pop")("has_saved_password")
                                                              : py::object(py::bool_(false));
    // The base __init__ comes first because it builds self.fields, which the help text below is
    // written into.
    glue::super(MailSettingsFormClass, self).attr("__init__")(*args, **kwargs);
    self.attr("has_saved_password") = saved;
    // The form's own copy of the field: the class's field, and so other forms, keep theirs.
    self.attr("fields")["smtp_password"].attr("help_text") =
        glue::from_utf8(glue::truthy(saved) ? text::kPasswordSaved : text::kPasswordNotShown);
    return py::none();
}

// The group is the name of a class attribute, COMMON or OWN, holding field names. Indexing the
// form gives the bound field, with its value and errors, in the order of that tuple; a name in the
// tuple that is no field of the form raises KeyError.
py::list bound_fields(py::handle self, const char* group) {
    py::list out;
    for (py::handle name : self.attr(group)) out.append(self.attr("__getitem__")(name));
    return out;
}

// The sender's name reaches a mail header: a line break, a separator or another control
// character in it would end the header (or fail every mail of the Organization), and "<", ">",
// "," or a double quote would let it read as an address of its own, so they are refused here.
py::object mail_form_clean_from_name(py::object self) {
    // Django calls clean_from_name after the field's own checks and before clean(), and what it
    // returns becomes the cleaned value. So the name must be handed back unchanged when nothing is
    // wrong with it.
    py::object name = self.attr("cleaned_data")["from_name"];
    if (!PyUnicode_Check(name.ptr())) return name;
    // The first two cases have no break: they rely on raise leaving the function with the
    // exception. Django catches the ValidationError and puts its message on the from_name field.
    switch (core::mail::sender_name_problem(glue::utf8(name))) {
        case core::mail::NameProblem::control:
            glue::raise(ValidationError, glue::from_utf8(text::kControlInName), "code"_a = "control_character");
        case core::mail::NameProblem::address_character:
            glue::raise(ValidationError, glue::from_utf8(text::kAddressCharacterInName), "code"_a = "address_character");
        case core::mail::NameProblem::none:
            break;
    }
    return name;
}

// Django runs this even when single fields have failed, and a failed field is absent from the
// cleaned data. That is why values are read with get() and tested with missing() instead of being
// indexed. In server mode nothing is demanded of the own-server details; ignored_own_details deals
// with them when the form is saved.
py::object mail_form_clean(py::object self) {
    py::object data = glue::super(MailSettingsFormClass, self).attr("clean")();
    if (!is_text(get(data, "mode"), "own")) return data;

    auto add = [&](const char* field, std::string_view message) { self.attr("add_error")(field, glue::from_utf8(message)); };
    py::object host = get(data, "smtp_host");
    host = missing(host) ? py::object(py::str("")) : host.attr("strip")();
    // The host gets at most one message from this chain, and the order matters: empty first, then
    // the shape of the name, and the local-server check last, since that one may have to resolve
    // the name. A host that is blank or malformed never gets that far.
    if (!glue::truthy(host))
        add("smtp_host", text::kRequiredOwn);
    else if (HOSTNAME.attr("match")(host).is_none())
        add("smtp_host", std::string("Enter a mail server name such as ") + std::string(text::kExampleHost) + ".");
    else if (py::object local = trenwick.attr("server_address_problem")(host); !local.is_none())
        self.attr("add_error")("smtp_host", local);
    if (missing(get(data, "smtp_port"))) add("smtp_port", text::kRequiredOwn);
    if (missing(get(data, "smtp_security"))) add("smtp_security", text::kRequiredOwn);
    // An address that EmailField refused is missing from the cleaned data too. Without the look at
    // the errors, somebody who typed a malformed address would also be told that the field is
    // required.
    if (missing(get(data, "from_address")) && !self.attr("errors").contains("from_address"))
        add("from_address", text::kRequiredOwn);
    // A password is asked for only when there is a username and nothing to fall back on. Username
    // "mailer" with an empty password passes when has_saved_password is true, and _save_mail then
    // keeps the stored password; with no saved one it is an error on smtp_password.
    if (!missing(get(data, "smtp_username")) && missing(get(data, "smtp_password")) &&
        !glue::truthy(self.attr("has_saved_password")))
        add("smtp_password", text::kRequiredWithUsername);
    return data;
}

// ---------------------------------------------------------------------------------------------
// Initial values, ignored details and the mail save

py::dict _mail_initial(py::object ms) {
    py::dict initial;
    // Without a stored row the form starts in server mode, yet port and encryption are already
    // filled in, so switching to an own server starts from a matching pair.
    if (ms.is_none()) {
        initial["mode"] = "server";
        initial["smtp_port"] = 587;
        initial["smtp_security"] = MailSettings.attr("Security").attr("STARTTLS");
        return initial;
    }
    // The form speaks of a mode where the row holds a flag. _save_mail does the reverse, storing
    // use_own_server as true only for "own", so the two texts must stay the same in both places
    // and in the form's choices.
    initial["mode"] = glue::truthy(ms.attr("use_own_server")) ? "own" : "server";
    // Form fields and model attributes share these names, so the loop copies by name. The password
    // is left out on purpose of the form's contract: the page learns only whether one is stored,
    // through has_saved_password.
    for (const char* f : {"from_name", "reply_to", "from_address", "smtp_host", "smtp_port", "smtp_security",
                          "smtp_username"})
        initial[f] = ms.attr(f);
    return initial;
}

py::list _ignored_own_details(py::object form, py::object ms) {
    py::object data = form.attr("cleaned_data");
    py::list labels;
    auto label = [&](const char* field) { return py::str(form.attr("__getitem__")(field).attr("label")); };
    // Port and encryption are not compared. With no stored row the form starts them at 587 and
    // STARTTLS, and a comparison with the empty text, as made below, would list fields that nobody
    // touched.
    for (const char* f : {"from_address", "smtp_host", "smtp_username"}) {
        py::object value = get(data, f);
        if (missing(value)) continue;
        // With no row yet the stored value counts as empty, so whatever was typed is listed. With
        // a row, a host equal to the stored one after stripping is just the prefilled value coming
        // back and is not listed, while a different one is.
        py::object saved = ms.is_none() ? py::object(py::str("")) : py::object(ms.attr(f));
        if (glue::ne(value.attr("strip")(), saved)) labels.append(label(f));
    }
    // The form holds no stored password to compare with, and it never prefills this field, so any
    // password that arrives was entered and is listed.
    if (!missing(get(data, "smtp_password"))) labels.append(label("smtp_password"));
    return labels;
}

bool _save_mail(py::object request, py::object org, py::object form) {
    py::object data = form.attr("cleaned_data");
    py::object row = glue::objects(MailSettings).attr("filter")("organization"_a = org).attr("first")();
    // The snapshot has to be taken before the first assignment to the row below, otherwise the
    // audit would compare the new values with themselves. None marks a first save and later
    // selects initial() over changed().
    py::object before = row.is_none() ? py::object(py::none()) : audit.attr("snapshot")(row);
    bool own = is_text(get(data, "mode"), "own");
    py::object ignored = own ? py::object(py::list()) : ignored_own_details(form, row);
    // This row exists only in memory until save() in the transaction below, so leaving early with
    // false creates nothing in the database.
    if (row.is_none()) row = MailSettings("organization"_a = org);

    py::object password = get(data, "smtp_password");
    // An empty password in own mode means "keep the stored one": the enciphered value on the row
    // is not touched. In server mode a typed password is not stored either; it only appears among
    // the ignored details.
    if (own && !missing(password)) {
        try {
            py::object sec = secrets.get();
            row.attr("smtp_password_encrypted") =
                sec.attr("encrypt")(password, sec.attr("mail_purpose")(org.attr("id")));
        } catch (py::error_already_set& e) {
            // Only the key facility's own error becomes a message on the password field; others
            // propagate. Because enciphering comes before the warning, the other assignments and
            // the transaction, a failure here leaves the stored settings as they were and the
            // caller can show the same form again.
            if (!e.matches(secrets.attr("SecretsError"))) throw;
            form.attr("add_error")("smtp_password", py::str(e.value()));
            return false;
        }
    }
    // The list is empty in own mode, so this warning belongs to server mode alone. It does not
    // stop the save: mode, sender's name and reply address are still stored.
    if (glue::truthy(ignored))
        glue::messages::warning(request,
                                glue::from_utf8(text::ignored_warning(glue::utf8(py::str(", ").attr("join")(ignored)))));

    row.attr("use_own_server") = py::bool_(own);
    row.attr("from_name") = data.attr("get")("from_name", "");
    row.attr("reply_to") = data.attr("get")("reply_to", "");
    // In server mode the own-server columns keep their stored values. A row with host
    // "mail.example" saved in server mode only has its flag turned off, and choosing the own
    // server again later finds that host still there.
    if (own) {
        // Plain indexing is enough for these because the form is valid: clean() has refused an
        // own-server form without address, host, port or encryption, and an empty username arrives
        // as the empty text.
        row.attr("from_address") = data["from_address"];
        row.attr("smtp_host") = data["smtp_host"].attr("strip")();
        row.attr("smtp_port") = data["smtp_port"];
        row.attr("smtp_security") = data["smtp_security"];
        row.attr("smtp_username") = data["smtp_username"];
    }

    // The row and its audit entry stand or fall together: an exception while the entry is built or
    // recorded also undoes the save.
    glue::atomic([&] {
        row.attr("save")();
        py::object rec = audit.get();
        py::dict labels = dict_of(rec.attr("labels_of")(form));  // our own copy, with two more entries
        labels["use_own_server"] = glue::from_utf8(text::kModeLabel);
        labels["smtp_password_encrypted"] = "Password";
        // The audit is limited in server mode to the three fields this save may have written. In
        // own mode None is passed in place of such a list.
        py::object only = own ? py::object(py::none()) : py::object(py::make_tuple("use_own_server", "from_name", "reply_to"));
        py::object rows = before.is_none() ? rec.attr("initial")(row, labels, only)
                                           : rec.attr("changed")(before, row, labels, only);
        py::str mode_label = glue::from_utf8(text::kModeLabel);
        // The row about the mode is found by its label, so the text set for use_own_server above
        // and the one compared here must be the same constant. From item 1 on, cells that
        // mode_value recognises are replaced by the wording for people; other cells stay. The
        // change is made inside the row, so rows must be mutable lists.
        for (py::handle r : rows) {
            if (!glue::eq(glue::item(r, 0), mode_label)) continue;
            Py_ssize_t n = py::len(r);
            for (Py_ssize_t i = 1; i < n; ++i) {
                py::object value = glue::item(r, i);
                if (!PyUnicode_Check(value.ptr())) continue;
                if (auto shown = text::mode_value(glue::utf8(value)))
                    r.attr("__setitem__")(i, glue::from_utf8(*shown));
            }
        }
        py::str what = labels_text(rows);
        // An entry is recorded even when no row changed. The summary therefore gets three facts:
        // whether this is the first save, whether there are any rows, and their labels.
        py::str summary = glue::from_utf8(text::mail_summary(before.is_none(), py::len(rows) > 0, glue::utf8(what)));
        rec.attr("record")(request, org, "settings.email", org.attr("name"), summary, rows);
    });

    // This runs only after the transaction block has ended without an exception, so a save undone
    // by a failing audit entry leaves no such line. The line names host and port but not the
    // username or password.
    py::object where = own ? py::object(glue::pct("own mail server %s:%s", row.attr("smtp_host"), row.attr("smtp_port")))
                           : py::object(py::str("the server's"));
    log.attr("warning")("Mail settings for %s changed by %s: %s", org.attr("name"), username_of(request), where);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Test mail

py::object _test_email(py::object request, py::object org) {
    py::object posted = request.attr("POST").attr("get")("test_to");
    // A missing field and one of blanks both become the empty text, which EmailField refuses
    // because it is required by default. All unusable input thus ends in the same message, and
    // nothing is sent, counted or recorded for it.
    py::object address = missing(posted) ? py::object(py::str("")) : posted.attr("strip")();
    try {
        EmailField().attr("clean")(address);
    } catch (py::error_already_set& e) {
        if (!e.matches(ValidationError)) throw;
        glue::messages::error(request, glue::from_utf8(text::kNoTestAddress));
        return py::none();
    }
    // The audit trail counts them: each sent (or failed) test mail has its entry.
    py::object since = now_of() - timedelta("minutes"_a = text::kTestMailMinutes);
    // The limit slides with the clock: entries of this Organization from the last kTestMailMinutes
    // minutes are counted. When the count has reached kTestMailsPerWindow the request is refused,
    // and it becomes possible again once enough entries have grown older than the window. The
    // event name must match the one recorded below, or the count would stay at zero.
    py::object recent = glue::objects(AuditEvent).attr("filter")("organization"_a = org, "event"_a = "settings.test_email",
                                                                 "created_at__gte"_a = since);
    if (glue::truthy(recent.attr("count")().attr("__ge__")(text::kTestMailsPerWindow))) {
        glue::messages::error(request, glue::from_utf8(text::too_many_test_mails()));
        return py::none();
    }
    std::string name = glue::str_utf8(org.attr("name"));
    std::vector<py::object> outcome =
        glue::unpack(mail.attr("send")(org, address, glue::from_utf8(text::test_subject(name)),
                                       glue::from_utf8(text::test_body(name))),
                     2);
    // The first item says whether the mail went out, the second is the text for the person who
    // asked.
    py::object ok = outcome[0], said = outcome[1];
    bool delivered = glue::truthy(ok);
    log.attr("warning")("Test email for %s requested by %s", org.attr("name"), username_of(request));
    py::list rows;
    // A failure adds one row in the audit's shape of label, old value, new value, with nothing as
    // the old value. A delivered mail has no rows; its summary says enough.
    if (!delivered) rows.append(py::list(py::make_tuple("Result", "", said)));
    audit.attr("record")(request, org, "settings.test_email", address,
                         glue::from_utf8(text::test_summary(glue::str_utf8(address), delivered)), rows);
    glue::pages::flash(request, glue::ok_message(delivered, said));
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// The page

py::dict flag_snapshot(py::handle org) {
    // The same shape is taken before and after a save, so diff() compares "on" with "off" and the
    // log line can print the values as they are. The names come from the form's Meta, so a flag
    // added to kFlags is also saved, compared and audited.
    py::dict snap;
    for (py::handle name : OrganizationSettingsForm.attr("Meta").attr("fields"))
        snap[name] = glue::truthy(py::getattr(org, name)) ? "on" : "off";
    return snap;
}

// The label shown with a key just created: its posted scope's, else its stored scope's, else none.
py::object access_label(py::handle raw, py::handle posted_scope) {
    py::object Scope = ApiKey.attr("Scope");
    // Calling the enumeration with a value that is none of its members raises ValueError, which
    // here only means "try the next source".
    if (auto label = glue::unless_value_error([&] { return Scope(posted_scope).attr("label"); })) return *label;
    // The key's row is found through the hash of the raw key. If no row matches, first() gives
    // None.
    py::object stored = glue::objects(ApiKey)
                            .attr("filter")("key_hash"_a = hash_key(raw))
                            .attr("values_list")("scope", "flat"_a = true)
                            .attr("first")();
    if (auto label = glue::unless_value_error([&] { return Scope(stored).attr("label"); })) return *label;
    return py::none();
}

py::object request_backup(py::object request, py::object org) {
    // A value in the environment wins over the configured path and the built-in default, even an
    // empty one, since get() falls back only when the variable is absent. The fallback is worked
    // out on each call, being an ordinary argument.
    py::object path = environ.attr("get")("QUORVANE_BACKUP_REQUEST",
                                          glue::state_path("BACKUP_REQUEST_FILE", py::str(DEFAULT_BACKUP_REQUEST)));
    try {
        // Rewritten in place: the host's backup job watches this one file.
        glue::with(open_file(path, "w"), [&](py::object f) {
            std::string line = text::request_line(now_seconds().cast<double>(), glue::str_utf8(org.attr("pk")));
            f.attr("write")(glue::from_utf8(line));
        });
        // The audit entry comes after the file is written and closed. If opening or writing fails,
        // the exception skips both the entry and the success message, so a request that never
        // reached the file is not recorded as made.
        glue::atomic([&] {
            audit.attr("record")(request, org, "backup.requested", org.attr("name"), glue::from_utf8(text::kBackupSummary));
        });
        glue::messages::success(request, glue::from_utf8(text::kBackupRequested));
    } catch (py::error_already_set& e) {
        // Only operating system errors, such as a missing directory or a refused permission, are
        // turned into a message on the page. Anything else propagates to the caller.
        if (!e.matches(PyExc_OSError)) throw;
        glue::messages::error(request, glue::from_utf8(text::backup_error(glue::str_utf8(e.value()))));
    }
    return redirect(PAGE);
}

py::object save_flags(py::object request, py::object org, py::object form, py::dict before) {
    py::object meta = OrganizationSettingsForm.attr("Meta");
    py::dict after = glue::atomic([&] {
        // With commit=False the form hands back the Organization carrying the posted flags but
        // writes nothing, which leaves the choice of columns to the save that follows.
        py::object saved = form.attr("save")("commit"_a = false);
        // Only the flags: another writer's change to the Organization meanwhile (the allowance
        // check's problem note, the directory page's password source) is never undone.
        saved.attr("save")("update_fields"_a = meta.attr("fields"));
        // The comparison uses the snapshot the handler took before the form was bound. If the
        // portal was "off" there and is "on" now, it gives the row for "Customer portal", and the
        // summary receives "customer portal". The new snapshot is also returned from the block,
        // for the log line.
        py::dict now = flag_snapshot(saved);
        py::object rows = C.attr("diff")(before, now, meta.attr("labels"));
        py::str summary = glue::from_utf8(text::organization_summary(py::len(rows) > 0, glue::utf8(labels_text(rows))));
        audit.attr("record")(request, org, "settings.organization", org.attr("name"), summary, rows);
        return now;
    });
    log.attr("warning")(
        "Organization settings for %s changed by %s: act on online people %s, customer portal %s, usage alerts %s",
        org.attr("name"), username_of(request), after["apply_to_live_sessions"], after["portal_enabled"],
        after["usage_alerts_enabled"]);
    glue::messages::success(request, glue::from_utf8(text::kSettingsSaved));
    return redirect(PAGE);
}

// A key made on this request: the raw key, shown once, with its access label, or why none was made.
struct NewKey {
    // A default NewKey stands for a request that made no key. After create_key either key or error
    // is set, not both; access may still be None beside a key when no label was found.
    py::object key = py::none(), access = py::none(), error = py::none();
};

NewKey create_key(py::handle request, py::handle org) {
    py::object POST = request.attr("POST");
    py::object scope = POST.attr("get")("api_scope");
    py::object why;
    NewKey made;
    // Only a ValueError counts as a refusal: the call then yields no value, and its error is left
    // in `why`, whose text is shown on the page. Other exceptions pass through.
    if (auto raw = glue::unless_value_error(
            [&] { return api_keys.attr("create")(request, org, POST.attr("get")("api_name"), scope); }, &why)) {
        made.key = *raw;
        made.access = access_label(made.key, scope);
    } else {
        made.error = py::str(why);
    }
    return made;
}

py::object show(py::handle request, py::handle org, py::handle mail_form, py::handle form, const NewKey& made) {
    py::object tw = trenwick.get();
    py::object server = tw.attr("server_default")(environ.get());
    py::object server_problem = tw.attr("problem")(server);
    // The page gets the server's host and From address only when its settings have no problem. The
    // empty text stands for a server that cannot send with them.
    py::object server_mail = glue::truthy(server_problem)
                                 ? py::object(py::str(""))
                                 : py::object(glue::pct("%s, as %s", get(server, "host"), get(server, "from_address")));
    // Of what settings_for returns, item 1 is shown as the source of the settings in force and
    // item 2 as their problem.
    py::object state = mail.attr("settings_for")(org);

    py::dict context;
    context["form"] = form;
    context["mail_form"] = mail_form;
    context["server_mail"] = server_mail;
    context["mail_problem"] = glue::item(state, 2);
    context["mail_source"] = glue::item(state, 1);
    context["user_email"] = request.attr("user").attr("email");
    context["organization"] = org;
    context["portal_address"] = request.attr("build_absolute_uri")(reverse("portal-login"));
    context["secure"] = request.attr("is_secure")();
    context["portal_allow_http"] = settings.attr("PORTAL_ALLOW_HTTP");
    context["api_keys"] = glue::objects(ApiKey).attr("filter")("organization"_a = org);
    context["new_api_key"] = made.key;
    context["new_api_key_access"] = made.access;
    context["api_key_error"] = made.error;
    context["api_address"] = request.attr("build_absolute_uri")("/api/v1/");
    // The server's scheduled runs and the runs this Organization asked for, never another's.
    // slice(None, 10): a LIMIT in the query (a step would make the query layer load every row).
    context["recent_backups"] = glue::objects(BackupRun)
                                    .attr("filter")(Q("requested_by"_a = py::none()) | Q("requested_by"_a = org))
                                    .attr("__getitem__")(make_slice(py::none(), 10));
    py::object response = render(request, TEMPLATE, context);
    // The raw key exists only in this response: no cache or browser history may keep it.
    if (!made.key.is_none()) add_never_cache_headers(response);
    return response;
}

// Every part of the page posts back here with its name in `section`: the mail form ("mail"), a
// test mail ("test"), the API keys ("api_create", "api_revoke"), a backup ("backup_now"), and the
// flags (no section, or "settings").
py::object organization_settings(py::object request) {
    // The guard admits only owners of an Organization; without one there is nothing to show.
    py::object org = glue::pages::organization_or_404(request, get_organization.get());
    py::object POST = request.attr("POST");
    // On a GET the section stays None, so a query string cannot start any of the actions below.
    // The same None also selects the flags form further down.
    py::object section = glue::is_post(request) ? POST.attr("get")("section") : py::object(py::none());

    py::object row = glue::objects(MailSettings).attr("filter")("organization"_a = org).attr("first")();
    // Only this yes or no is passed on to the form, not the enciphered password itself.
    bool has_saved = !row.is_none() && glue::truthy(row.attr("smtp_password_encrypted"));
    py::object initial = mail_initial(row);
    auto mail_form = [&](py::object data) {
        return MailSettingsForm(data, "initial"_a = initial, "has_saved_password"_a = has_saved);
    };
    // The form works on the very object `org`: validating it with posted data writes the new flags
    // into `org`, even before anything is saved.
    auto flags_form = [&](py::object data) { return OrganizationSettingsForm(data, "instance"_a = org); };
    py::object unbound = py::none();

    // Test mail, revoking and the backup request finish with a redirect and leave their result as
    // a message, so reloading the page afterwards does not repeat the action.
    if (is_text(section, "test")) {
        test_email(request, org);
        return redirect(PAGE);
    }
    if (is_text(section, "api_revoke")) {
        // When revoke() returns a false value there is no success message, only the return to the
        // page.
        if (glue::truthy(api_keys.attr("revoke")(request, org, POST.attr("get")("key_id"))))
            glue::messages::success(request, glue::from_utf8(text::kKeyRevoked));
        return redirect(PAGE);
    }
    if (is_text(section, "backup_now")) return request_backup(request, org);
    if (is_text(section, "mail")) {
        // A refused mail form is shown with its own errors beside a fresh flags form. That one
        // must be unbound: the posted data belongs to the mail form and has no flags in it.
        auto page = [&](py::object form) { return show(request, org, form, flags_form(unbound), NewKey()); };
        return glue::pages::form_page(
            request, mail_form,
            [&](py::object form) {
                // A false result means _save_mail has already put the error on this same form, so
                // it is shown again instead of redirecting, which would lose the error and the
                // typed values.
                if (!glue::truthy(save_mail(request, org, form))) return page(form);  // the password's error
                glue::messages::success(request, glue::from_utf8(text::kMailSaved));
                return redirect(PAGE);
            },
            page);
    }

    NewKey made;
    // This part continues to the page itself without a redirect, because the raw key travels in
    // `made` and would be gone on the next request.
    if (is_text(section, "api_create")) made = create_key(request, org);
    py::dict before = flag_snapshot(org);  // before the posted form writes into the Organization
    // The second argument tells whether the post is meant for the flags form. It is false for
    // "api_create": an absent checkbox reads as unticked in Django, so binding that post here
    // would turn every flag off. An unknown section is kept away from the flags in the same way.
    return glue::pages::part_form_page(
        request, section.is_none() || is_text(section, "settings"), flags_form,
        [&](py::object form) { return save_flags(request, org, form, before); },
        [&](py::object form) { return show(request, org, mail_form(unbound), form, made); });
}

}  // namespace

GLUE_MODULE(m) {
    m.doc() = "The Organization settings page: feature flags, mail settings and a test mail, API keys and "
              "a manual backup request.";
    // Loaded in this order; a missing one fails the import.
    glue::load(getLogger, re_compile, Form, ModelForm, render, redirect, reverse, ValidationError);
    glue::publish(m, {{"get_organization", "apps.accounts.permissions:get_organization"},
                      {"api_keys", "apps.api.manage"}});
    m.attr("log") = getLogger("apps.accounts.settings");

    py::list flag_fields;
    py::dict flag_labels;
    // One table feeds both the form's field list and its labels, so the two cannot drift apart.
    for (auto [name, label] : kFlags) {
        flag_fields.append(name);
        flag_labels[name] = label;
    }
    glue::make_class(m, "OrganizationSettingsForm", {ModelForm})
        .inner("Meta", py::dict("model"_a = Organization.get(), "fields"_a = flag_fields, "labels"_a = flag_labels))
        .finish();

    // Compiled once at import and published under this name, where mail_form_clean looks it up for
    // each check.
    m.attr("HOSTNAME") = re_compile(glue::from_utf8(core::net::kHostNamePattern));

    auto example = std::string("For example ") + std::string(text::kExampleHost) + ".";
    // The own-server fields are all optional here because whether they are needed depends on the
    // chosen mode, which a single field cannot see; clean() makes the demands. The password keeps
    // leading and trailing blanks, as they may be part of it, and is not rendered back into the
    // page. The finished class is stored in MailSettingsFormClass, which both super() calls need.
    glue::make_class(m, "MailSettingsForm", {Form})
        .attr("mode", ChoiceField("choices"_a = py::make_tuple(py::make_tuple("server", "This server's mail settings"),
                                                               py::make_tuple("own", "Our own mail server")),
                                  "label"_a = glue::from_utf8(text::kModeLabel)))
        .attr("from_name", CharField("required"_a = false, "max_length"_a = 100, "label"_a = "Sender's name",
                                     "help_text"_a = "Shown to customers as who the email is from. Leave blank to use "
                                                     "your Organization's name."))
        .attr("reply_to", EmailField("required"_a = false, "label"_a = "Replies go to",
                                     "help_text"_a = "Where customers' replies go, for example your support address."))
        .attr("from_address", EmailField("required"_a = false, "label"_a = "From address",
                                         "help_text"_a = "With your own mail server: the address emails come from. "
                                                         "Your mail server must allow sending as it."))
        .attr("smtp_host", CharField("required"_a = false, "max_length"_a = 253, "label"_a = "Mail server",
                                     "help_text"_a = example))
        .attr("smtp_port", IntegerField("required"_a = false, "min_value"_a = 1, "max_value"_a = 65535, "label"_a = "Port"))
        .attr("smtp_security", ChoiceField("required"_a = false, "choices"_a = MailSettings.attr("Security").attr("choices"),
                                           "label"_a = "Encryption"))
        .attr("smtp_username", CharField("required"_a = false, "max_length"_a = 254, "label"_a = "Username"))
        .attr("smtp_password",
              CharField("required"_a = false, "strip"_a = false, "label"_a = "Password",
                        "widget"_a = PasswordInput("render_value"_a = false,
                                                   "attrs"_a = py::dict("autocomplete"_a = "new-password"))))
        .attr("COMMON", py::make_tuple("mode", "from_name", "reply_to"))
        .attr("OWN", py::make_tuple("from_address", "smtp_host", "smtp_port", "smtp_security", "smtp_username",
                                    "smtp_password"))
        .def("__init__", &mail_form_init)
        .def("common_fields", [](py::object self) { return bound_fields(self, "COMMON"); })
        .def("own_fields", [](py::object self) { return bound_fields(self, "OWN"); })
        .def("clean_from_name", &mail_form_clean_from_name)
        .def("clean", &mail_form_clean)
        .finish(&MailSettingsFormClass);

    m.def("_mail_initial", &_mail_initial, "ms"_a, "The mail form's initial values from the stored row (or none); "
                                                   "never the password.");
    m.def("_ignored_own_details", &_ignored_own_details, "form"_a, "ms"_a,
          "Labels of the own-server details typed in server mode that differ from the stored ones, and the "
          "password when one was typed.");
    m.def("_save_mail", &_save_mail, "request"_a, "org"_a, "form"_a,
          "Store a valid mail form as the Organization's mail settings, audited; false when the password "
          "could not be enciphered.");
    m.def("_test_email", &_test_email, "request"_a, "org"_a, "Send the Organization a test mail and report it.");
    // The handler is published only in its guarded form: owner_required wraps it once, at import.
    glue::def_decorated(m, "organization_settings", {owner_required.get()}, &organization_settings, "request"_a);
}

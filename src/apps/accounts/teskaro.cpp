// The owner's page on which an Organization chooses where its subscribers' passwords are checked
// (stored here, or in its LDAP directory) and enters the directory connection: the form with its
// per-field checks (apps.accounts.orsquell, as `check`), the initial values, the audit view and
// the save, and the page itself.
//
// A valid save, its change rows and its audit entry commit together; the RADIUS reload is
// requested after the commit, on every valid save. While the Organization uses its directory the
// page shows the directory status (apps.accounts.zerbanne).
//
// Beyond the plain form: the saved search password is kept for an empty password field only
// while the server, the port, the connection security and, for a checked certificate, the
// check and its CA stay as they were saved, so that no change of them can send the stored
// password to another machine, over another connection or to a server the old check refused.
// A saved password that cannot be read on this server (apps.accounts.secrets) counts as none, and
// the page says why; a password that cannot be stored is the password field's error.
#include <glue/glue.hpp>
#include <glue/module.hpp>
#include <glue/pages.hpp>

#include "core/directory/form.hpp"

#include <string>

namespace {
using namespace pybind11::literals;
namespace text = core::directory::form;

glue::Lazy Form{"django.forms:Form"};
glue::Lazy ChoiceField{"django.forms:ChoiceField"};
glue::Lazy CharField{"django.forms:CharField"};
glue::Lazy IntegerField{"django.forms:IntegerField"};
glue::Lazy BooleanField{"django.forms:BooleanField"};
glue::Lazy RadioSelect{"django.forms:RadioSelect"};
glue::Lazy TextInput{"django.forms:TextInput"};
glue::Lazy NumberInput{"django.forms:NumberInput"};
glue::Lazy Select{"django.forms:Select"};
glue::Lazy Textarea{"django.forms:Textarea"};
glue::Lazy CheckboxInput{"django.forms:CheckboxInput"};
glue::Lazy PasswordInput{"django.forms:PasswordInput"};
glue::Lazy ValidationError{"django.core.exceptions:ValidationError"};
glue::Lazy capfirst{"django.utils.text:capfirst"};
glue::Lazy render{"django.shortcuts:render"};
glue::Lazy redirect{"django.shortcuts:redirect"};
glue::Lazy FormClass;
// The neighbours and the host.
glue::Late check{"apps.accounts.orsquell"};
glue::Late zerbanne{"apps.accounts.zerbanne"};
glue::Late reload{"apps.radius.reload"};
glue::Late changes{"apps.audit.changes"};
glue::Late audit{"apps.audit.record"};
glue::Late Organization{"apps.accounts.models:Organization"};
glue::Late LdapAuthConfig{"apps.accounts.models:LdapAuthConfig"};
glue::Late owner_required{"apps.accounts.permissions:owner_required"};
glue::Late secrets{"apps.accounts.secrets"};
// This module's own names.
glue::Late initial_{":_initial"};
glue::Late audit_view_{":_audit_view"};
glue::Late save_{":_save"};
glue::Late AuthenticationSettingsForm{":AuthenticationSettingsForm"};

const char* const TEMPLATE = "accounts/teskaro.html";
const char* const PAGE = "auth-settings";
constexpr const char* kDirectoryFields[] = {"server_host", "port", "security", "ca_certificate", "verify_certificate",
                                            "bind_dn", "search_base", "username_attribute"};

py::object get(py::handle mapping, const char* key) { return mapping.attr("get")(key); }

bool is_ldap(py::handle value) { return glue::eq(value, Organization.attr("AuthBackend").attr("LDAP")); }

// ---------------------------------------------------------------------------------------------
// The form

py::object form_init(py::object self, py::args args, py::kwargs kwargs) {
    auto pop = [&](const char* key, py::object dflt) {
        return kwargs.contains(key) ? kwargs.attr("pop")(key) : dflt;
    };
    py::object saved = pop("has_saved_password", py::bool_(false));
    py::object settings = pop("saved_settings", py::none());
    glue::super(FormClass, self).attr("__init__")(*args, **kwargs);
    self.attr("has_saved_password") = saved;
    self.attr("saved_settings") = settings;
    // This form's own copy of the field: the class's field, and so other forms, keep theirs.
    if (glue::truthy(saved)) self.attr("fields")["bind_password"].attr("help_text") = glue::from_utf8(text::kPasswordSaved);
    return py::none();
}

// The field's cleaned value, the empty text for a missing or empty one.
py::str value_of(py::handle self, const char* field) {
    py::object v = get(self.attr("cleaned_data"), field);
    return glue::truthy(v) ? py::str(v) : py::str("");
}

// Raises the check's message on the field, or returns `cleaned`.
py::object checked(py::handle message, py::object cleaned) {
    if (!message.is_none()) glue::raise(ValidationError, message);
    return cleaned;
}

py::object clean_trimmed(py::object self, const char* field, const char* rule) {
    py::object v = value_of(self, field).attr("strip")();
    return checked(check.attr(rule)(v), v);
}

py::object clean_bind_password(py::object self) {
    py::str v = value_of(self, "bind_password");
    return checked(check.attr("unsafe_char_problem")(v), v);
}

py::object clean_ca_certificate(py::object self) {
    py::str v = value_of(self, "ca_certificate");
    return checked(check.attr("ca_certificate_problem")(v), check.attr("normalise_ca_certificate")(v));
}

// Whether a typed server, port or security differs from the one the password was saved with.
bool connection_changed(py::handle self, py::handle data) {
    py::object saved = self.attr("saved_settings");
    if (saved.is_none()) return false;
    for (const char* f : {"server_host", "port", "security"}) {
        py::object v = get(data, f);
        if (v.is_none() || glue::eq(v, py::str("")) || glue::truthy(self.attr("has_error")(f))) continue;
        if (glue::ne(v, saved.attr(f))) return true;
    }
    return false;
}

// Whether the certificate check the password was saved with is turned off, or trusts another CA.
bool check_weakened(py::handle self, py::handle data) {
    py::object saved = self.attr("saved_settings");
    py::object none = LdapAuthConfig.attr("Security").attr("NONE");
    if (saved.is_none() || glue::eq(saved.attr("security"), none) || !glue::truthy(saved.attr("verify_certificate")))
        return false;
    if (glue::eq(get(data, "security"), none)) return false;
    if (!glue::truthy(get(data, "verify_certificate"))) return true;
    if (glue::truthy(self.attr("has_error")("ca_certificate"))) return false;
    py::object ca = get(data, "ca_certificate");
    return glue::ne(ca.is_none() ? py::object(py::str("")) : ca, saved.attr("ca_certificate"));
}

py::object form_clean(py::object self) {
    py::object data = glue::super(FormClass, self).attr("clean")();
    if (!is_ldap(get(data, "auth_backend"))) return data;
    auto has_error = [&](const char* f) { return glue::truthy(self.attr("has_error")(f)); };
    auto add = [&](const char* f, std::string_view message) { self.attr("add_error")(f, glue::from_utf8(message)); };

    for (const char* f : {"server_host", "bind_dn", "search_base", "username_attribute"})
        if (!glue::truthy(get(data, f)) && !has_error(f)) add(f, text::kRequired);
    if (!glue::truthy(get(data, "bind_password")) && !has_error("bind_password")) {
        if (!glue::truthy(self.attr("has_saved_password")))
            add("bind_password", text::kRequired);
        else if (connection_changed(self, data))
            add("bind_password", text::kPasswordAgain);
        else if (check_weakened(self, data))
            add("bind_password", text::kPasswordAgainCertificate);
    }
    if (get(data, "port").is_none() && !has_error("port")) add("port", text::kRequired);
    py::object security = get(data, "security");
    if (!glue::truthy(security)) {
        add("security", text::kChooseSecurity);
        return data;
    }
    bool verified = glue::ne(security, LdapAuthConfig.attr("Security").attr("NONE")) &&
                    glue::truthy(get(data, "verify_certificate"));
    if (verified) {
        py::object host = get(data, "server_host");
        if (glue::truthy(host) && glue::truthy(check.attr("is_ip_address")(host))) add("server_host", text::kUseName);
        if (!glue::truthy(get(data, "ca_certificate")) && !has_error("ca_certificate"))
            add("ca_certificate", text::kPasteCa);
    }
    return data;
}

// Widget attributes: `autocomplete` off first where the field is a text entry, then its own.
py::dict attrs(const text::FieldText& t, bool text_entry, py::dict more = py::dict()) {
    py::dict a;
    if (text_entry) a["autocomplete"] = "off";
    for (auto item : more) a[item.first] = item.second;
    if (!t.title.empty()) a["title"] = glue::from_utf8(t.title);
    return a;
}

void build_form(py::module_& m) {
    auto field_text = [](std::string_view name) -> const text::FieldText& {
        for (const auto& f : text::kFields)
            if (f.name == name) return f;
        throw py::key_error("no such field: " + std::string(name));
    };
    auto common = [&](const text::FieldText& f) {
        py::dict kw("label"_a = glue::from_utf8(f.label));
        if (!f.help.empty()) kw["help_text"] = glue::from_utf8(f.help);
        return kw;
    };
    py::list security_choices;
    security_choices.append(py::make_tuple("", "---------"));
    for (py::handle c : LdapAuthConfig.attr("Security").attr("choices")) security_choices.append(c);

    auto& ca = field_text("ca_certificate");
    // Its own attributes replace the widget's defaults (cols and rows would come first otherwise).
    py::object textarea = Textarea();
    textarea.attr("attrs") = attrs(ca, true, py::dict("rows"_a = 8, "cols"_a = 70, "style"_a = "font-family:monospace;",
                                                      "placeholder"_a = glue::from_utf8(text::kCaPlaceholder)));
    auto& backend = field_text("auth_backend");
    auto& host = field_text("server_host");
    auto& port = field_text("port");
    auto& security = field_text("security");
    auto& verify = field_text("verify_certificate");
    auto& bind_dn = field_text("bind_dn");
    auto& password = field_text("bind_password");
    auto& base = field_text("search_base");
    auto& attribute = field_text("username_attribute");
    glue::make_class(m, "AuthenticationSettingsForm", {Form})
        .attr("auth_backend", ChoiceField("choices"_a = Organization.attr("AuthBackend").attr("choices"),
                                          "widget"_a = RadioSelect(), **common(backend)))
        .attr("server_host", CharField("required"_a = false, "widget"_a = TextInput("attrs"_a = attrs(host, true)),
                                       **common(host)))
        .attr("port", IntegerField("required"_a = false, "min_value"_a = 1, "max_value"_a = 65535, "initial"_a = 636,
                                   "widget"_a = NumberInput("attrs"_a = attrs(port, true)), **common(port)))
        .attr("security", ChoiceField("required"_a = false, "choices"_a = security_choices, "initial"_a = "ldaps",
                                      "widget"_a = Select("attrs"_a = attrs(security, false)), **common(security)))
        .attr("ca_certificate", CharField("required"_a = false, "widget"_a = textarea, **common(ca)))
        .attr("verify_certificate", BooleanField("required"_a = false, "initial"_a = true,
                                                 "widget"_a = CheckboxInput("attrs"_a = attrs(verify, false)),
                                                 **common(verify)))
        .attr("bind_dn", CharField("required"_a = false, "max_length"_a = 255,
                                   "widget"_a = TextInput("attrs"_a = attrs(bind_dn, true)), **common(bind_dn)))
        .attr("bind_password",
              CharField("required"_a = false, "max_length"_a = 255,
                        "widget"_a = PasswordInput("render_value"_a = false,
                                                   "attrs"_a = py::dict("autocomplete"_a = "new-password")),
                        **common(password)))
        .attr("search_base", CharField("required"_a = false, "max_length"_a = 255,
                                       "widget"_a = TextInput("attrs"_a = attrs(base, true)), **common(base)))
        .attr("username_attribute", CharField("required"_a = false, "max_length"_a = 50, "initial"_a = "uid",
                                              "widget"_a = TextInput("attrs"_a = attrs(attribute, true)),
                                              **common(attribute)))
        .def("__init__", &form_init)
        .def("clean_server_host",
             [](py::object self) {
                 py::object host = clean_trimmed(self, "server_host", "host_problem");
                 return checked(check.attr("server_address_problem")(host), host);
             })
        .def("clean_bind_dn", [](py::object self) { return clean_trimmed(self, "bind_dn", "unsafe_char_problem"); })
        .def("clean_search_base",
             [](py::object self) { return clean_trimmed(self, "search_base", "unsafe_char_problem"); })
        .def("clean_username_attribute",
             [](py::object self) { return clean_trimmed(self, "username_attribute", "attribute_problem"); })
        .def("clean_bind_password", &clean_bind_password)
        .def("clean_ca_certificate", &clean_ca_certificate)
        .def("clean", &form_clean)
        .finish(&FormClass);
}

// ---------------------------------------------------------------------------------------------
// Initial values, the audit view and the save

py::dict _initial(py::object org, py::object cfg) {
    py::dict initial("auth_backend"_a = org.attr("auth_backend"));
    if (!cfg.is_none())
        for (const char* f : kDirectoryFields) initial[f] = cfg.attr(f);
    return initial;
}

py::tuple _audit_view(py::object org) {
    // Read afresh, not through the Organization's cached accessor, so the reading right after a
    // save sees what was saved.
    py::object cfg = glue::objects(LdapAuthConfig).attr("filter")("organization"_a = org).attr("first")();
    py::dict values("auth_backend"_a = org.attr("get_auth_backend_display")());
    if (!cfg.is_none()) values.attr("update")(audit.attr("snapshot")(cfg));
    py::dict labels;
    for (py::handle f : LdapAuthConfig.attr("_meta").attr("concrete_fields"))
        labels[f.attr("name")] = capfirst(f.attr("verbose_name"));
    labels["auth_backend"] = glue::from_utf8(text::kBackendLabel);
    return py::make_tuple(values, labels);
}

void _save(py::object org, py::object cfg, py::object data) {
    org.attr("auth_backend") = data["auth_backend"];
    glue::save_fields(org, {"auth_backend"});
    if (!is_ldap(data["auth_backend"])) return;  // the stored directory settings stay as they are
    if (cfg.is_none()) cfg = LdapAuthConfig("organization"_a = org);
    for (const char* f : {"server_host", "port", "security", "ca_certificate"}) cfg.attr(f) = data[f];
    cfg.attr("verify_certificate") = py::bool_(glue::truthy(data["verify_certificate"]));
    cfg.attr("bind_dn") = data["bind_dn"];
    if (glue::truthy(data["bind_password"])) cfg.attr("bind_password") = data["bind_password"];
    cfg.attr("search_base") = data["search_base"];
    cfg.attr("username_attribute") = data["username_attribute"];
    cfg.attr("save")();
}

// ---------------------------------------------------------------------------------------------
// The page

py::object show(py::handle request, py::handle org, py::handle form) {
    py::object cfg = glue::getattr_or(org, "ldap_config");
    py::object unreadable = cfg.is_none() ? py::object(py::none()) : secrets.attr("problem_of")(cfg.attr("bind_password"));
    if (!unreadable.is_none())
        glue::messages::warning(request, py::str("The saved search account password cannot be read. ") + unreadable);
    py::object status = py::none();
    if (is_ldap(org.attr("auth_backend")))
        status = zerbanne.attr("status_for_org")(org.attr("id"), reload.attr("marker_path")());
    return render(request, TEMPLATE, py::dict("form"_a = form, "organization"_a = org, "status"_a = status));
}

py::str summary_of(py::handle rows) {
    if (py::len(rows) == 0) return glue::from_utf8(text::kUnchanged);
    py::list labels;
    for (py::handle row : rows) labels.append(py::str(glue::item(row, 0)).attr("lower")());
    return glue::pct(text::kChanged.data(), py::str(", ").attr("join")(labels));
}

// The valid form's save: the choice, the settings, their change rows and the audit entry in one
// transaction, then the reload. A password that cannot be stored is the field's error instead.
py::object save_and_reload(py::handle request, py::handle org, py::handle cfg, py::handle form) {
    try {
        glue::atomic([&] {
            py::object before = glue::item(audit_view_(org), 0);
            save_(org, cfg, form.attr("cleaned_data"));
            py::object later = audit_view_(org);
            py::object rows = changes.attr("diff")(before, glue::item(later, 0), glue::item(later, 1));
            audit.attr("record")(request, org, "settings.authentication", org.attr("name"), summary_of(rows), rows);
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(secrets.attr("SecretsError"))) throw;
        form.attr("add_error")("bind_password", py::str(e.value()));  // nothing was saved
        org.attr("refresh_from_db")();
        return show(request, org, form);
    }
    // After the commit: every node's FreeRADIUS picks the change up from the reload.
    if (!glue::truthy(reload.attr("request_radius_reload")()))
        glue::messages::error(request, glue::from_utf8(text::kNotInForce));
    return redirect(PAGE);
}

py::object teskaro_view(py::object request) {
    py::object org = glue::pages::organization_or_404(request);
    py::object cfg = glue::getattr_or(org, "ldap_config");
    bool has_saved = !cfg.is_none() && glue::truthy(cfg.attr("bind_password"));
    return glue::pages::form_page(
        request,
        [&](py::object data) {
            if (data.is_none())
                return AuthenticationSettingsForm("initial"_a = initial_(org, cfg), "has_saved_password"_a = has_saved);
            return AuthenticationSettingsForm(data, "has_saved_password"_a = has_saved, "saved_settings"_a = cfg);
        },
        [&](py::object form) { return save_and_reload(request, org, cfg, form); },
        [&](py::object form) { return show(request, org, form); });
}

}  // namespace

GLUE_MODULE(m) {
    m.doc() = "The directory settings page: where subscribers' passwords are checked, and the directory connection.";
    glue::load(Form, render, redirect, ValidationError);

    m.attr("TEXT") = py::dict("autocomplete"_a = "off");
    build_form(m);

    m.def("_initial", &_initial, "org"_a, "cfg"_a, "The form's initial values from the stored settings (never the password).");
    m.def("_audit_view", &_audit_view, "org"_a, "(values, labels) of the Organization's settings as stored.");
    m.def("_save", &_save, "org"_a, "cfg"_a, "data"_a,
          "Store the choice and, for the directory, its settings (an empty password keeps the stored one).");
    glue::def_decorated(m, "teskaro_view", {owner_required.get()}, &teskaro_view, "request"_a);
}

from django.apps import AppConfig


class ImporterConfig(AppConfig):
    name = "apps.importer"
    label = "importer"
    default_auto_field = "django.db.models.BigAutoField"

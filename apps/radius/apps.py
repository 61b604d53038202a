from django.apps import AppConfig


class RadiusConfig(AppConfig):
    name = "apps.radius"
    label = "radius"
    default_auto_field = "django.db.models.BigAutoField"

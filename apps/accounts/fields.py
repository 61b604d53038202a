"""A text field stored encrypted at rest with the secrets facility and read back in clear."""
from django.core.validators import MaxLengthValidator
from django.db import models


class EncryptedTextField(models.TextField):
    """Holds a secret that the system must be able to use again (a directory search
    password), so it cannot be hashed. The database holds ciphertext bound to `purpose`;
    the attribute holds the clear text. Empty stays empty. A ciphertext that cannot be deciphered
    (no valid key, another key, a damaged value) reads as an UnreadableSecret: empty text, so
    every page that loads the record still works and the owner is asked to enter it again, with
    the reason for the page to show; saved back unchanged, it keeps the ciphertext, so the secret
    returns with its key."""

    def __init__(self, *args, purpose="secret", plain_max_length=None, **kwargs):
        self.purpose = purpose
        self.plain_max_length = plain_max_length
        super().__init__(*args, **kwargs)
        if plain_max_length:
            self.validators.append(MaxLengthValidator(plain_max_length))

    def deconstruct(self):
        name, path, args, kwargs = super().deconstruct()
        kwargs["purpose"] = self.purpose
        if self.plain_max_length:
            kwargs["plain_max_length"] = self.plain_max_length
        return name, path, args, kwargs

    def from_db_value(self, value, expression, connection):
        if value in (None, ""):
            return value
        from apps.accounts import secrets

        try:
            return secrets.decrypt(value, self.purpose)
        except secrets.SecretsError as e:
            return secrets.UnreadableSecret(value, str(e))

    def get_prep_value(self, value):
        from apps.accounts import secrets

        if isinstance(value, secrets.UnreadableSecret):
            return value.ciphertext
        value = super().get_prep_value(value)
        if value in (None, ""):
            return value
        return secrets.encrypt(value, self.purpose)

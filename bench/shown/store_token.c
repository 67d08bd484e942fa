/* Stores a device token in the session's keyring where the worker reads it, so a bench can start a
 * paired worker; without a token, removes it again.  usage: store_token SERVICE [TOKEN] */
#include <libsecret/secret.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: %s SERVICE [TOKEN]\n", argv[0]);
    return 2;
  }
  SecretSchema schema = {0};
  schema.name = "com.ombrel.worker.Password";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0].name = "service";
  schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
  schema.attributes[1].name = "account";
  schema.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
  GError *error = NULL;
  const gboolean done =
      argc == 3 ? secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "bench device token", argv[2],
                                             NULL, &error, "service", argv[1], "account", "device-token", NULL)
                : (secret_password_clear_sync(&schema, NULL, &error, "service", argv[1], "account",
                                              "device-token", NULL),
                   error == NULL);
  if (!done) {
    fprintf(stderr, "store_token: %s\n", error ? error->message : "failed");
    return 1;
  }
  return 0;
}

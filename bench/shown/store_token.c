/* Stores a device token in the session's keyring where the worker reads it, so a bench can start a
 * paired worker.  usage: store_token SERVICE TOKEN */
#include <libsecret/secret.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SERVICE TOKEN\n", argv[0]);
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
  if (!secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "bench device token", argv[2], NULL,
                                  &error, "service", argv[1], "account", "device-token", NULL)) {
    fprintf(stderr, "store_token: %s\n", error ? error->message : "failed");
    return 1;
  }
  return 0;
}

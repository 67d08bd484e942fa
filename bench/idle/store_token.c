/* Stores a device token where the worker reads it (its keyring item: service = the application
 * identifier, account "device-token"), so a bench can start it paired; without a token, removes it, so
 * the next start is unpaired again. Runs on the bench's private session bus, against its throwaway
 * keyring.
 * usage: store_token APP_IDENTIFIER [TOKEN] */
#include <libsecret/secret.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: %s APP_IDENTIFIER [TOKEN]\n", argv[0]);
    return 2;
  }
  /* The worker's own schema: its name is matched along with the two attributes. */
  static const SecretSchema schema = {.name = "com.ombrel.worker.Password",
                                      .flags = SECRET_SCHEMA_NONE,
                                      .attributes = {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  GError* error = NULL;
  if (argc == 3) {
    secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "bench device token", argv[2], NULL, &error,
                               "service", argv[1], "account", "device-token", NULL);
  } else {
    secret_password_clear_sync(&schema, NULL, &error, "service", argv[1], "account", "device-token", NULL);
  }
  if (error != NULL) {
    fprintf(stderr, "store_token: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  return 0;
}

/* Linked into the toolkit in the sanitizer build only. Mesa unloads its driver while the
 * process exits, before LeakSanitizer reports, so the driver's never-freed
 * context memory would show up with no module name to suppress it by.
 * Keeping every module loaded lets lsan.supp name Mesa's driver exactly. */
int dlclose(void* handle) {
  (void)handle;
  return 0;
}

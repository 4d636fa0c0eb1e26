// Stands in for the settings page until it arrives.
export function SettingsView() {
  return (
    <section class="view" data-testid="view-settings">
      <header class="view-header">
        <h1 class="page-title">Settings</h1>
      </header>
    </section>
  );
}

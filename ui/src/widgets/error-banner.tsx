/** A dialog's failure, in a banner; nothing while there is none. */
export function ErrorBanner({ text }: { text: string }) {
  return text ? <div class="error-banner">{text}</div> : null;
}

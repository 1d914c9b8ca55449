/** The ship mark, with the wordmark unless told otherwise. */
export function Logo({ wordmark = true }: { wordmark?: boolean }) {
  return (
    <span class="logo" aria-label="Quillbrook Client">
      <svg class="logo-mark" viewBox="0 0 64 64" role="img" aria-label="Quillbrook ship logo">
        <path class="sail-left" d="M30 10v25H12l18-25Z" />
        <path class="sail-right" d="M34 8v27h18L34 8Z" />
        <path class="hull" d="M9 39h46l-8 13H18L9 39Z" />
      </svg>
      {wordmark && "Quillbrook"}
    </span>
  );
}

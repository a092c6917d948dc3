import { useTranslation } from '../i18n/index.js';
import { describeError } from '../errors.js';
import { ErrorText } from './common.jsx';

// The web copy of one photo of the folder with the watermark as it will be published.
export default function PreviewCard({ create }) {
  const { t } = useTranslation();
  const { sourceFolder, previewPhoto, previewIndex, previewCount, preview, previewError, previewPending } = create;

  let body;
  if (!sourceFolder || previewCount === 0) {
    body = <p className="hint" data-testid="preview-empty">{t('watermark.previewNoPhoto')}</p>;
  } else {
    body = (
      <>
        <div className="row">
          <button
            type="button"
            data-testid="preview-previous"
            disabled={previewIndex === 0}
            onClick={create.previousPhoto}
          >
            {t('watermark.previewPrevious')}
          </button>
          <span className="path" data-testid="preview-photo">
            {t('watermark.previewPosition', { index: previewIndex + 1, total: previewCount, fileName: previewPhoto.fileName })}
          </span>
          <button
            type="button"
            data-testid="preview-next"
            disabled={previewIndex + 1 >= previewCount}
            onClick={create.nextPhoto}
          >
            {t('watermark.previewNext')}
          </button>
        </div>
        {!create.settingsComplete && (
          <p className="hint" data-testid="preview-incomplete">
            {t('watermark.previewIncomplete')}
          </p>
        )}
        {previewError && <ErrorText data-testid="preview-error">{describeError(t, previewError)}</ErrorText>}
        {(preview || (create.settingsComplete && !previewError)) && (
          <div className={previewPending ? 'preview pending' : 'preview'} aria-busy={previewPending}>
            {preview && (
              <img
                data-testid="preview-image"
                src={preview.dataUrl}
                width={preview.width}
                height={preview.height}
                alt={t('watermark.previewAlt', { fileName: previewPhoto.fileName })}
              />
            )}
          </div>
        )}
      </>
    );
  }

  return (
    <section className="card">
      <h2>{t('watermark.previewTitle')}</h2>
      {body}
    </section>
  );
}
